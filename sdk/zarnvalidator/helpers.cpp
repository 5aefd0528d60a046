// The readings of a value that the rules share, and the tag grammar.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/utf8.hpp"
#include "sdk/zarnvalidator/validator.hpp"

namespace zarnvalidator::readings {

using reflect::Kind;

namespace {

size_t Entries(const reflect::Value& v) { return v.Type()->len(v.Ptr()); }

// A duration reads as its signed count of nanoseconds, like a signed integer.
bool SignedCount(Kind k) { return reflect::IsSignedInt(k) || k == Kind::Duration; }

std::string Trim(std::string_view s) {
  while (!s.empty() && platform::text::IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && platform::text::IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool isZeroValue(const reflect::Value& v) {
  if (!v.Valid()) return true;
  Kind k = v.GetKind();
  if (k == Kind::Bool) return !v.Bool();
  if (SignedCount(k)) return v.Int() == 0;
  if (reflect::IsUnsignedInt(k) || k == Kind::Uintptr) return v.Uint() == 0;
  if (reflect::IsFloat(k)) return v.Float() == 0;
  switch (k) {
    case Kind::String:
      return v.String().empty();
    case Kind::List:
    case Kind::Map:
    case Kind::Array:
      return Entries(v) == 0;
    case Kind::Pointer:
      return v.IsNil();
    case Kind::Any:
      return !v.Type()->anyValue(v.Ptr())->has_value();
    case Kind::Time:
      return v.Time().IsZero();
    case Kind::Struct:
      for (const auto& f : v.Type()->fields) {
        if (!isZeroValue(v.Field(f))) return false;
      }
      return true;
    default:
      return v.IsZero();
  }
}

int64_t extractLength(const reflect::Value& v) {
  Kind k = v.GetKind();
  if (SignedCount(k)) return v.Int();
  if (reflect::IsUnsignedInt(k)) return static_cast<int64_t>(v.Uint());
  if (reflect::IsFloat(k)) {
    double d = std::trunc(v.Float());
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (k == Kind::String) {
    const std::string& s = v.String();
    int64_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
      auto r = platform::text::DecodeRune(s, i);
      i += r.valid ? r.size : 1;
    }
    return n;
  }
  if (k == Kind::List || k == Kind::Array || k == Kind::Map) return static_cast<int64_t>(Entries(v));
  return 0;
}

double extractNumericValue(const reflect::Value& v) {
  Kind k = v.GetKind();
  if (SignedCount(k)) return static_cast<double>(v.Int());
  if (reflect::IsUnsignedInt(k)) return static_cast<double>(v.Uint());
  if (reflect::IsFloat(k)) return v.Float();
  if (k == Kind::String) {
    const std::string& s = v.String();
    if (s.empty() || platform::text::IsSpace(static_cast<unsigned char>(s[0]))) return 0;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() ? d : 0;
  }
  return 0;
}

std::string convertToString(const reflect::Value& v) {
  Kind k = v.GetKind();
  if (k == Kind::Bool) return v.Bool() ? "true" : "false";
  if (SignedCount(k)) return std::to_string(v.Int());
  if (reflect::IsUnsignedInt(k)) return std::to_string(v.Uint());
  if (reflect::IsFloat(k)) {
    char buf[400];
    // The shortest text that reads back to the same double, without an exponent.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.Float(), std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : "";
  }
  if (k == Kind::String) return v.String();
  return "";
}

std::string textOf(const reflect::Value& v) {
  if (v.GetKind() == Kind::String) return v.String();
  return "<" + v.Type()->name + " Value>";
}

reflect::Value getFieldByName(const reflect::Value& parent, const std::string& name) {
  reflect::Value p = parent;
  if (!p.Valid()) return {};
  if (p.GetKind() == Kind::Pointer) {
    if (p.IsNil()) return {};
    p = p.Elem();
  }
  if (p.GetKind() != Kind::Struct) return {};
  for (const auto& f : p.Type()->fields) {
    if (f.name == name && f.exported) return p.Field(f);
  }
  return {};
}

bool deepEqual(const reflect::Value& a, const reflect::Value& b, bool refsByIdentity) {
  if (!a.Valid() || !b.Valid()) return !a.Valid() && !b.Valid();
  if (a.Type() != b.Type()) return false;
  Kind k = a.GetKind();
  if (k == Kind::Bool) return a.Bool() == b.Bool();
  if (SignedCount(k)) return a.Int() == b.Int();
  if (reflect::IsUnsignedInt(k) || k == Kind::Uintptr) return a.Uint() == b.Uint();
  if (reflect::IsFloat(k)) return a.Float() == b.Float();
  switch (k) {
    case Kind::String:
      return a.String() == b.String();
    case Kind::Time:
      return a.Time().Equal(b.Time());
    case Kind::Pointer:
      if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
      if (refsByIdentity) return a.Elem().Ptr() == b.Elem().Ptr();
      return deepEqual(a.Elem(), b.Elem(), refsByIdentity);
    case Kind::List:
    case Kind::Array:
      if (a.Len() != b.Len()) return false;
      for (size_t i = 0; i < a.Len(); ++i) {
        if (!deepEqual(a.Index(i), b.Index(i), refsByIdentity)) return false;
      }
      return true;
    case Kind::Map: {
      if (Entries(a) != Entries(b)) return false;
      std::vector<std::pair<reflect::Value, reflect::Value>> left, right;
      const auto* t = a.Type();
      t->each(a.Ptr(), [&](const void* key, void* val) {
        left.emplace_back(reflect::Value(const_cast<void*>(key), t->key), reflect::Value(val, t->elem));
      });
      t->each(b.Ptr(), [&](const void* key, void* val) {
        right.emplace_back(reflect::Value(const_cast<void*>(key), t->key), reflect::Value(val, t->elem));
      });
      for (const auto& [ka, va] : left) {
        bool matched = false;
        for (const auto& [kb, vb] : right) {
          if (deepEqual(ka, kb, refsByIdentity)) {
            matched = deepEqual(va, vb, refsByIdentity);
            break;
          }
        }
        if (!matched) return false;
      }
      return true;
    }
    case Kind::Struct:
      for (const auto& f : a.Type()->fields) {
        if (!deepEqual(a.Field(f), b.Field(f), refsByIdentity)) return false;
      }
      return true;
    case Kind::Any: {
      auto* x = a.Type()->anyValue(a.Ptr());
      auto* y = b.Type()->anyValue(b.Ptr());
      if (!x->has_value() || !y->has_value()) return !x->has_value() && !y->has_value();
      // Held values compare as values of their own type; a held type
      // without a description cannot be compared and is never equal.
      reflect::Value hx = reflect::HeldValue(*x), hy = reflect::HeldValue(*y);
      return hx.Valid() && hy.Valid() && deepEqual(hx, hy, refsByIdentity);
    }
    default:
      return false;
  }
}

std::vector<tagRule> parseTag(const std::string& tag) {
  std::vector<tagRule> out;
  size_t start = 0;
  while (start <= tag.size()) {
    size_t comma = tag.find(',', start);
    std::string element =
        Trim(std::string_view(tag).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!element.empty()) {
      size_t eq = element.find('=');
      if (eq == std::string::npos) {
        out.push_back({element, ""});
      } else {
        out.push_back({element.substr(0, eq), element.substr(eq + 1)});
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace zarnvalidator::readings
