// The typed values of log attributes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/chrono/duration.hpp"
#include "platform/chrono/time.hpp"
#include "platform/errors/errors.hpp"

namespace zarnlogger {

struct Attr;

// An already encoded JSON value, written as it is.
struct RawJSON {
  std::string text;
};

// A value nested under a key: an object of attributes. Its special members
// are defined below, once Attr is complete.
struct GroupValue {
  std::vector<Attr> attrs;
  GroupValue();
  GroupValue(const GroupValue&);
  GroupValue(GroupValue&&) noexcept;
  GroupValue& operator=(const GroupValue&);
  GroupValue& operator=(GroupValue&&) noexcept;
  ~GroupValue();
};

// One element of an attribute list: a key (a text) or a value of any kind.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, platform::errors::Error,
                               platform::chrono::Duration, platform::chrono::Time, RawJSON, GroupValue>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(platform::errors::Error e) : v_(std::move(e)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<platform::chrono::Duration>(d)) {}
  Value(platform::chrono::Time t) : v_(std::move(t)) {}
  Value(RawJSON r) : v_(std::move(r)) {}
  Value(GroupValue g);
  // Any type with its own JSON form.
  template <class T>
  requires requires(const T& t) { {t.MarshalJSON()}; }
  Value(const T& t) {
    auto r = t.MarshalJSON();
    if (r) v_ = RawJSON{std::string(*r)};
  }

  const Storage& Get() const { return v_; }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }

 private:
  Storage v_;
};

// A key and its value, ready-made.
struct Attr {
  std::string key;
  Value value;
};

inline GroupValue::GroupValue() = default;
inline GroupValue::GroupValue(const GroupValue&) = default;
inline GroupValue::GroupValue(GroupValue&&) noexcept = default;
inline GroupValue& GroupValue::operator=(const GroupValue&) = default;
inline GroupValue& GroupValue::operator=(GroupValue&&) noexcept = default;
inline GroupValue::~GroupValue() = default;
inline Value::Value(GroupValue g) : v_(std::move(g)) {}

// The alternating key/value list of a logging call.
using Args = std::vector<Value>;

}  // namespace zarnlogger
