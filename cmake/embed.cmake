# Generates a C++ source holding files as a read-only platform::http::FileSet
# (FUNCTION) and their gzip forms under the same names (FUNCTION + "Gzipped").
# Run at build time by quotarium_embed (packages.cmake):
#   cmake -DOUT=x.cpp -DNAMESPACE=ns -DFUNCTION=Files -DBASE=dir -DFILES="a.js|b.js" -P embed.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(gzentries "")
set(i 0)
# One array per file; `var` gets its map entry.
function(embed_bytes path id name var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(body "${body}alignas(8) const unsigned char ${id}[] = {${bytes} 0};\n" PARENT_SCOPE)
  set(${var} "${${var}}      {\"${name}\", std::string_view(reinterpret_cast<const char*>(${id}), ${size})},\n"
      PARENT_SCOPE)
endfunction()
foreach(name IN LISTS FILES)
  embed_bytes("${BASE}/${name}" file${i} "${name}" entries)
  # The files are fixed, so their compressed forms are made once, here.
  set(gz "${OUT}.${i}.gz")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${BASE}/${name}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  embed_bytes("${gz}" gzip${i} "${name}" gzentries)
  file(REMOVE "${gz}")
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

const platform::http::FileSet& ${FUNCTION}Gzipped() {
  static const platform::http::FileSet files = {
${gzentries}  };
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
