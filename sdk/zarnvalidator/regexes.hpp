// The ten patterns of the built-in rules, compiled once for the process.
// Whole-text matches; ASCII classes.
#pragma once

#include <re2/re2.h>

namespace zarnvalidator::regexes {

const RE2& Email();
const RE2& Alpha();
const RE2& Alphanum();
const RE2& Numeric();
const RE2& Number();
const RE2& UUID();
const RE2& UUID4();
const RE2& UUID7();
const RE2& E164();
const RE2& JWT();
// Unicode letter and number classes for alphaunicode and alphanumunicode.
const RE2& AlphaUnicode();
const RE2& AlphanumUnicode();

}  // namespace zarnvalidator::regexes
