// Time: a point in time whose zero value ("no moment") maps to the empty text,
// JSON null and SQL NULL, and which is written in RFC 3339 with whole seconds.
//
//   zarntypes::Time t(platform::chrono::Time::Now());
//   t.MarshalJSON();          // "2025-03-01T10:15:30+03:00"
//   zarntypes::Time().Value() // SQL NULL
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/chrono/time.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/value.hpp"

namespace zarntypes {

using platform::errors::Error;
using PlainTime = platform::chrono::Time;
using platform::chrono::Duration;

class Time {
 public:
  Time() = default;
  Time(PlainTime t) : t_(std::move(t)) {}  // NOLINT: a Time is its plain value with more forms
  static Time Now() { return Time(PlainTime::Now()); }

  std::string String() const;
  const PlainTime& ToTime() const { return t_; }
  std::string ToRFC3339() const;

  platform::sql::Value Value() const;
  Error Scan(const platform::sql::Value& v);
  std::string MarshalText() const { return ToRFC3339(); }
  Error UnmarshalText(std::string_view text);
  std::expected<std::string, Error> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data);

  // The plain value's operations, forwarded unchanged.
  PlainTime Add(Duration d) const { return t_.Add(d); }
  PlainTime AddDate(int y, int m, int d) const { return t_.AddDate(y, m, d); }
  Duration Sub(const Time& o) const { return t_.Sub(o.t_); }
  PlainTime Round(Duration d) const { return t_.Round(d); }
  PlainTime Truncate(Duration d) const { return t_.Truncate(d); }
  bool After(const Time& o) const { return t_.After(o.t_); }
  bool Before(const Time& o) const { return t_.Before(o.t_); }
  bool Equal(const Time& o) const { return t_.Equal(o.t_); }
  int Compare(const Time& o) const { return t_.Compare(o.t_); }
  bool IsZero() const { return t_.IsZero(); }
  platform::chrono::Civil Date() const { return t_.Fields(); }
  int Year() const { return t_.Fields().year; }
  int Month() const { return t_.Fields().month; }
  int Day() const { return t_.Fields().day; }
  int YearDay() const { return t_.Fields().yearday; }
  PlainTime::YearWeek ISOWeek() const { return t_.ISOWeek(); }
  PlainTime::HourMinSec Clock() const { return t_.Clock(); }
  int Weekday() const { return t_.Fields().weekday; }
  int Hour() const { return t_.Fields().hour; }
  int Minute() const { return t_.Fields().minute; }
  int Second() const { return t_.Fields().second; }
  int Nanosecond() const { return t_.Nanosecond(); }
  PlainTime In(platform::chrono::LocationPtr loc) const { return t_.In(std::move(loc)); }
  PlainTime Local() const { return t_.Local(); }
  PlainTime UTC() const { return t_.UTC(); }
  const platform::chrono::Location& Location() const { return t_.Loc(); }
  platform::chrono::Location::Zone Zone() const { return t_.Zone(); }
  std::pair<PlainTime, PlainTime> ZoneBounds() const { return t_.ZoneBounds(); }
  bool IsDST() const { return t_.Zone().dst; }
  // Layouts as platform::chrono::Time::Format describes them ("%Y-%m-%d %H:%M:%S %Z").
  std::string Format(std::string_view layout) const { return t_.Format(layout); }
  void AppendFormat(std::string& out, std::string_view layout) const { t_.AppendFormat(out, layout); }
  // The instant and the zone offset in 17 bytes (platform::chrono::Time::MarshalBinary).
  std::string MarshalBinary() const { return t_.MarshalBinary(); }
  Error UnmarshalBinary(std::string_view data);
  int64_t Unix() const { return t_.Unix(); }
  int64_t UnixMilli() const { return t_.UnixMilli(); }
  int64_t UnixMicro() const { return t_.UnixMicro(); }
  int64_t UnixNano() const { return t_.UnixNano(); }

 private:
  PlainTime t_;
};

std::expected<Time, Error> ParseRFC3339Time(std::string_view text);

}  // namespace zarntypes
