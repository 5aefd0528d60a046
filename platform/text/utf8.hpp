// UTF-8 helpers for the few places that read or show outside text: decoding
// one character, the white-space set used for trimming, and which characters
// can be shown as they are inside a quoted text.
//
//   std::string_view v = text::TrimSpace("\u00a0 value \t");  // "value"
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

struct Rune {
  char32_t value = 0;
  size_t size = 1;
  bool valid = false;  // false for a byte that starts no well-formed sequence
};

// The character that starts at s[i] (i < s.size()).
inline Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {};
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {};
    r = r << 6 | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well formed.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, n, true};
}

// White space as Unicode defines it (the ASCII six, U+0085, U+00A0 and the
// separators).
inline bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether a character can stand unescaped in a quoted text: not a control,
// not a space other than the blank, not an invisible format character, not private use.
inline bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r != ' ' && IsSpace(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || (r >= 0xE000 && r <= 0xF8FF) ||
      r >= 0xF0000) {
    return false;
  }
  return true;
}

inline std::string_view TrimRightSpace(std::string_view s) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.size;
    if (!(r.valid && IsSpace(r.value))) end = i;
  }
  return s.substr(0, end);
}

inline std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!(r.valid && IsSpace(r.value))) break;
    start += r.size;
  }
  return TrimRightSpace(s.substr(start));
}

}  // namespace platform::text
