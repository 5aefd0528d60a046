/*
 * Compiles each built-in validation pattern on the first call to its accessor and returns that
 * same compiled RE2 object on every later call. The macro gives each accessor a function-local
 * static, and that static holds the compiled pattern. The objects are never freed, so a returned
 * reference stays valid for the life of the process.
 */
#include "sdk/zarnvalidator/regexes.hpp"

namespace zarnvalidator::regexes {

namespace {
// RE2's "$" is the very end of the text (no trailing line break allowed).
const RE2& Compile(const char* pattern) {
  static_assert(sizeof(char) == 1);
  return *new RE2(pattern);  // lives for the process; patterns are read-only once built
}
}  // namespace

// Each expansion defines one accessor. C++ initializes the function-local static exactly once,
// even when several threads make the first call at the same time.
#define QUOTARIUM_PATTERN(fn, text)       \
  const RE2& fn() {                       \
    static const RE2& re = Compile(text); \
    return re;                            \
  }

QUOTARIUM_PATTERN(Email, R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)")
QUOTARIUM_PATTERN(Alpha, "^[a-zA-Z]+$")
QUOTARIUM_PATTERN(Alphanum, "^[a-zA-Z0-9]+$")
QUOTARIUM_PATTERN(Numeric, "^[-+]?[0-9]+$")
QUOTARIUM_PATTERN(Number, R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)")
QUOTARIUM_PATTERN(UUID, "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")
QUOTARIUM_PATTERN(UUID4, "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-4[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$")
QUOTARIUM_PATTERN(UUID7, "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-7[0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$")
QUOTARIUM_PATTERN(E164, R"(^\+[1-9][0-9]{1,14}$)")
QUOTARIUM_PATTERN(JWT, R"(^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*$)")
QUOTARIUM_PATTERN(AlphaUnicode, R"(^\p{L}+$)")
QUOTARIUM_PATTERN(AlphanumUnicode, R"(^[\p{L}\p{N}]+$)")

#undef QUOTARIUM_PATTERN

}  // namespace zarnvalidator::regexes
