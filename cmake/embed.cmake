# Generates a C++ source holding files as a read-only platform::http::FileSet.
# Run at build time by quotarium_embed (packages.cmake):
#   cmake -DOUT=x.cpp -DNAMESPACE=ns -DFUNCTION=Files -DBASE=dir -DFILES="a.js|b.js" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char file${i}[] = {${bytes} 0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from ${BASE} at build time; do not edit.
#include \"platform/http/fileserver.hpp\"

namespace ${NAMESPACE} {
namespace {
${body}}  // namespace

const platform::http::FileSet& ${FUNCTION}() {
  static const platform::http::FileSet files = {
${entries}  };
  return files;
}

}  // namespace ${NAMESPACE}
")
# Rewritten only when different, so that nothing rebuilds without a change.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
