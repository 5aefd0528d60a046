/*
 * Implements the conversions of zarntypes::Time, whose zero value means no moment. Each output
 * form checks IsZero first and yields the empty string, JSON null or SQL NULL. Each input form
 * turns its empty counterpart back into a zero Time. Text and JSON input go through
 * ParseRFC3339Time, and every error is wrapped with the name of the step that failed.
 */
#include "sdk/zarntypes/time.hpp"

#include "platform/json/json.hpp"
#include "platform/json/parse.hpp"

namespace zarntypes {

namespace errors = platform::errors;

// Parse errors gain the prefix "time.Parse: ", so a bad JSON date reads "ParseRFC3339Time:
// time.Parse: ...".
std::expected<Time, Error> ParseRFC3339Time(std::string_view text) {
  auto t = platform::chrono::ParseRFC3339(text);
  if (!t) return std::unexpected(errors::Wrap("time.Parse", t.error()));
  return Time(*t);
}

std::string Time::String() const { return IsZero() ? std::string() : platform::chrono::FormatReadable(t_); }

std::string Time::ToRFC3339() const { return IsZero() ? std::string() : platform::chrono::FormatRFC3339(t_, false); }

platform::sql::Value Time::Value() const {
  if (IsZero()) return platform::sql::Null{};
  return t_;
}

Error Time::Scan(const platform::sql::Value& v) {
  if (platform::sql::IsNull(v)) {
    *this = Time();
    return {};
  }
  // Only a plain time value is taken; a string such as "2025-03-01T10:15:30Z" is refused with
  // "cannot scan string into Time".
  if (const auto* t = std::get_if<PlainTime>(&v)) {
    t_ = *t;
    return {};
  }
  return errors::New(std::string("cannot scan ") + platform::sql::TypeName(v) + " into Time");
}

Error Time::UnmarshalBinary(std::string_view data) {
  auto t = PlainTime::UnmarshalBinary(data);
  // The function returns before assigning, so t_ keeps its old value when decoding fails.
  if (!t) return t.error();
  t_ = std::move(*t);
  return {};
}

Error Time::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Time();
    return {};
  }
  auto t = ParseRFC3339Time(text);
  if (!t) return errors::Wrap("ParseRFC3339Time", t.error());
  *this = *t;
  return {};
}

std::expected<std::string, Error> Time::MarshalJSON() const {
  if (IsZero()) return "null";
  std::string out;
  platform::json::AppendString(out, platform::chrono::FormatRFC3339(t_, false));
  return out;
}

Error Time::UnmarshalJSON(std::string_view data) {
  if (data == "null") {
    *this = Time();
    return {};
  }
  auto s = platform::json::ParseString(data);
  if (!s) return errors::Wrap("zarnjson.Unmarshal", s.error());
  auto t = ParseRFC3339Time(*s);
  // An unparsable date clears the value before the error is returned, while malformed JSON above
  // leaves the value untouched.
  if (!t) {
    *this = Time();
    return errors::Wrap("ParseRFC3339Time", t.error());
  }
  *this = *t;
  return {};
}

}  // namespace zarntypes
