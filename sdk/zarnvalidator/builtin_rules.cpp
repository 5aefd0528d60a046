// The 44 built-in rules. Each is a pure test of the value, its holding
// record and its parameter.
#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/chrono/time.hpp"
#include "platform/text/utf8.hpp"
#include "sdk/zarnvalidator/regexes.hpp"
#include "sdk/zarnvalidator/validator.hpp"

namespace zarnvalidator {

using namespace readings;
using reflect::Kind;

namespace {

std::optional<int64_t> LengthParam(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return n;
}

std::optional<double> NumberParam(const std::string& p) {
  if (p.empty() || platform::text::IsSpace(static_cast<unsigned char>(p[0]))) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(p.c_str(), &end);
  if (end != p.c_str() + p.size()) return std::nullopt;
  return d;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

struct ParsedURL {
  std::string scheme, host;
};

// A URL reference: [scheme:][//[userinfo@]host[:port]][path][?query][#fragment].
std::optional<ParsedURL> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!ValidEscapes(s.substr(hash + 1))) return std::nullopt;
    s = s.substr(0, hash);
  }
  ParsedURL u;
  // The scheme: letters first, then letters, digits, "+", "-", "."; ends at ":".
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = std::string(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  size_t q = s.find('?');
  std::string_view rest = s.substr(0, q);
  if (!u.scheme.empty() && !rest.starts_with("/")) return u;  // opaque, as in mailto:x@y
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!ValidEscapes(authority.substr(0, at))) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      port = after;
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon);
    }
    for (char c : port.empty() ? std::string_view() : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (!ValidEscapes(host)) return std::nullopt;
    u.host = std::string(host);
  } else if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!ValidEscapes(rest)) return std::nullopt;
  return u;
}

enum class IPKind { None, V4, V6 };

IPKind ParseIP(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IPKind::V4;
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, mapped, 12) == 0 ? IPKind::V4 : IPKind::V6;
  }
  return IPKind::None;
}

bool ValidDate(int y, int m, int d, int hh, int mm, int ss) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Layouts use %Y (four digits), %m %d %H %M %S (two digits) and %%; other
// characters stand for themselves.
bool MatchesLayout(std::string_view text, std::string_view layout) {
  int y = 2000, m = 1, d = 1, hh = 0, mm = 0, ss = 0;
  size_t t = 0;
  auto digits = [&](size_t n, int& out) {
    if (t + n > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + t, text.data() + t + n, out);
    if (ec != std::errc() || end != text.data() + t + n || !std::isdigit(static_cast<unsigned char>(text[t])))
      return false;
    t += n;
    return true;
  };
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      char spec = layout[++i];
      bool ok = spec == 'Y'   ? digits(4, y)
                : spec == 'm' ? digits(2, m)
                : spec == 'd' ? digits(2, d)
                : spec == 'H' ? digits(2, hh)
                : spec == 'M' ? digits(2, mm)
                : spec == 'S' ? digits(2, ss)
                : spec == '%' ? (t < text.size() && text[t++] == '%')
                              : false;
      if (!ok) return false;
    } else if (t >= text.size() || text[t++] != layout[i]) {
      return false;
    }
  }
  return t == text.size() && ValidDate(y, m, d, hh, mm, ss);
}

bool RFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm), fields in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  if (!MatchesLayout(s.substr(0, 19), "%Y-%m-%dT%H:%M:%S")) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  int hh = 0, mm = 0;
  auto two = [](std::string_view p, int& out) {
    return std::isdigit(static_cast<unsigned char>(p[0])) && std::isdigit(static_cast<unsigned char>(p[1])) &&
           (out = (p[0] - '0') * 10 + (p[1] - '0'), true);
  };
  return two(zone.substr(1, 2), hh) && two(zone.substr(4, 2), mm) && hh <= 23 && mm <= 59;
}

// Unicode case mapping, character by character; false for text that is not UTF-8.
bool SameUnderCase(const std::string& s, bool lower) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  for (size_t i = 0; i < s.size();) {
    auto r = platform::text::DecodeRune(s, i);
    if (!r.valid) return false;
    wint_t c = static_cast<wint_t>(r.value);
    wint_t mapped =
        utf8 ? (lower ? towlower_l(c, utf8) : towupper_l(c, utf8))
             : static_cast<wint_t>(lower ? std::tolower(static_cast<int>(c)) : std::toupper(static_cast<int>(c)));
    if (mapped != c) return false;
    i += r.size;
  }
  return true;
}

Handler Text(bool (*test)(const std::string& text, const std::string& param)) {
  return [test](const Context&, const FieldLevel& fl) { return test(textOf(fl.Value()), fl.Param()); };
}

Handler Pattern(const RE2& (*re)()) {
  return [re](const Context&, const FieldLevel& fl) { return RE2::FullMatch(textOf(fl.Value()), re()); };
}

Handler Length(bool (*cmp)(int64_t, int64_t)) {
  return [cmp](const Context&, const FieldLevel& fl) {
    auto n = LengthParam(fl.Param());
    return n && cmp(extractLength(fl.Value()), *n);
  };
}

Handler Numeric(bool (*cmp)(double, double)) {
  return [cmp](const Context&, const FieldLevel& fl) {
    auto x = NumberParam(fl.Param());
    return x && cmp(extractNumericValue(fl.Value()), *x);
  };
}

Handler SiblingNumber(bool (*cmp)(double, double)) {
  return [cmp](const Context&, const FieldLevel& fl) {
    auto other = getFieldByName(fl.Parent(), fl.Param());
    return other.Valid() && cmp(extractNumericValue(fl.Value()), extractNumericValue(other));
  };
}

bool Unique(const reflect::Value& v) {
  if (v.GetKind() != Kind::List && v.GetKind() != Kind::Array) return true;
  for (size_t i = 0; i < v.Len(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (deepEqual(v.Index(i), v.Index(j), true)) return false;
    }
  }
  return true;
}

}  // namespace

std::map<std::string, Handler> builtinRules() {
  return {
      {"required", [](const Context&, const FieldLevel& fl) { return !isZeroValue(fl.Value()); }},
      {"len", Length([](int64_t a, int64_t b) { return a == b; })},
      {"min", Length([](int64_t a, int64_t b) { return a >= b; })},
      {"max", Length([](int64_t a, int64_t b) { return a <= b; })},
      {"gt", Numeric([](double a, double b) { return a > b; })},
      {"gte", Numeric([](double a, double b) { return a >= b; })},
      {"lt", Numeric([](double a, double b) { return a < b; })},
      {"lte", Numeric([](double a, double b) { return a <= b; })},
      {"eq", Text([](const std::string& t, const std::string& p) { return t == p; })},
      {"ne", Text([](const std::string& t, const std::string& p) { return t != p; })},
      {"oneof",
       [](const Context&, const FieldLevel& fl) {
         std::string value = convertToString(fl.Value());
         const std::string& p = fl.Param();
         for (size_t i = 0; i < p.size();) {
           while (i < p.size() && platform::text::IsSpace(static_cast<unsigned char>(p[i]))) ++i;
           size_t start = i;
           while (i < p.size() && !platform::text::IsSpace(static_cast<unsigned char>(p[i]))) ++i;
           if (i > start && p.compare(start, i - start, value) == 0) return true;
         }
         return false;
       }},
      {"eqfield",
       [](const Context&, const FieldLevel& fl) {
         auto other = getFieldByName(fl.Parent(), fl.Param());
         return other.Valid() && deepEqual(fl.Value(), other);
       }},
      {"nefield",
       [](const Context&, const FieldLevel& fl) {
         auto other = getFieldByName(fl.Parent(), fl.Param());
         return !other.Valid() || !deepEqual(fl.Value(), other);
       }},
      {"gtfield", SiblingNumber([](double a, double b) { return a > b; })},
      {"gtefield", SiblingNumber([](double a, double b) { return a >= b; })},
      {"ltfield", SiblingNumber([](double a, double b) { return a < b; })},
      {"ltefield", SiblingNumber([](double a, double b) { return a <= b; })},
      {"email", Pattern(regexes::Email)},
      {"url", Text([](const std::string& t, const std::string&) {
         auto u = ParseURL(t);
         return u && !u->scheme.empty() && !u->host.empty();
       })},
      {"uri", Text([](const std::string& t, const std::string&) { return ParseURL(t).has_value(); })},
      {"alpha", Pattern(regexes::Alpha)},
      {"alphanum", Pattern(regexes::Alphanum)},
      {"alphaunicode", Pattern(regexes::AlphaUnicode)},
      {"alphanumunicode", Pattern(regexes::AlphanumUnicode)},
      {"lowercase",
       Text([](const std::string& t, const std::string&) { return !t.empty() && SameUnderCase(t, true); })},
      {"uppercase",
       Text([](const std::string& t, const std::string&) { return !t.empty() && SameUnderCase(t, false); })},
      {"contains", Text([](const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; })},
      {"startswith", Text([](const std::string& t, const std::string& p) { return t.starts_with(p); })},
      {"endswith", Text([](const std::string& t, const std::string& p) { return t.ends_with(p); })},
      {"excludes", Text([](const std::string& t, const std::string& p) { return t.find(p) == std::string::npos; })},
      {"uuid", Pattern(regexes::UUID)},
      {"uuid4", Pattern(regexes::UUID4)},
      {"uuid7", Pattern(regexes::UUID7)},
      {"ip", Text([](const std::string& t, const std::string&) { return ParseIP(t) != IPKind::None; })},
      {"ipv4", Text([](const std::string& t, const std::string&) { return ParseIP(t) == IPKind::V4; })},
      {"ipv6", Text([](const std::string& t, const std::string&) { return ParseIP(t) == IPKind::V6; })},
      {"json", Text([](const std::string& t, const std::string&) { return nlohmann::json::accept(t); })},
      {"jwt", Pattern(regexes::JWT)},
      {"datetime",
       Text([](const std::string& t, const std::string& p) { return p.empty() ? RFC3339(t) : MatchesLayout(t, p); })},
      {"e164", Pattern(regexes::E164)},
      {"numeric", Pattern(regexes::Numeric)},
      {"number", Pattern(regexes::Number)},
      {"boolean",
       [](const Context&, const FieldLevel& fl) {
         auto v = fl.Value();
         if (v.GetKind() == Kind::Bool) return true;
         if (v.GetKind() != Kind::String) return false;
         std::string s = v.String();
         for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return s == "true" || s == "false" || s == "1" || s == "0";
       }},
      {"unique", [](const Context&, const FieldLevel& fl) { return Unique(fl.Value()); }},
  };
}

}  // namespace zarnvalidator
