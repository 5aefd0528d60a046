/*
 * Produces JSON text by appending to a std::string: AppendString escapes a string byte by byte
 * with a table of plain ASCII, AppendDouble chooses fixed or scientific notation, and Writer
 * tracks nesting so commas fall between values. Writer keeps one flag per open container in
 * first_, plus after_key_. Each value method calls BeforeValue first, which writes a comma unless
 * the container is still empty or the value follows a Key. Close only pops the flag, so Begin and
 * End calls must pair.
 */
#include "platform/json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Lead bytes 0xC2..0xDF start two bytes, 0xE0..0xEF three and 0xF0..0xF4 four; continuation
  // bytes, the overlong 0xC0 and 0xC1, and 0xF5 up give 0.
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3) {
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
  }
  // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 a second byte of 0x90 or more
  // would pass U+10FFFF.
  if (n == 4) {
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
  }
  return n;
}

}  // namespace

namespace {
// ASCII bytes written as they are: printable, not a quote, a backslash or <, >, &.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain ASCII goes out in one append.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero stays fixed and prints 0; magnitudes below 1e-6 or from 1e21 up go scientific. to_chars
  // with no precision gives the shortest text in that format that reads back as v.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (sci) {
    // Two-digit exponents below 10 lose their leading zero: 1e-07 -> 1e-7.
    size_t n = text.size();
    // For 1e-7, to_chars gives 1e-07 (n = 5): the leading 1e- is kept and the 7 is appended.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

void Writer::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::Close(char c) {
  out_.push_back(c);
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v) {
  BeforeValue();
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
}

void Writer::Members(std::string_view encoded) {
  // An empty member list writes nothing and leaves the container's first flag untouched, so no
  // stray comma appears later.
  if (encoded.empty()) return;
  BeforeValue();
  out_.append(encoded);
}

}  // namespace platform::json
