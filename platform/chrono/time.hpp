// Points in time with zones.
//
// Time is Unix seconds plus nanoseconds and a Location (UTC, the process's
// local zone, a fixed offset, or a named zone from the system tz database).
// The default Time is the zero instant 0001-01-01T00:00:00Z, which stands for
// "no moment". RFC 3339 is written with or without the fraction and read with
// an optional fraction.
//
//   Time t = Time::Now();                       // local zone
//   std::string s = FormatRFC3339(t, true);     // 2025-03-01T10:15:30.5+03:00
//   auto back = ParseRFC3339(s);                // keeps the +03:00 offset
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/chrono/duration.hpp"
#include "platform/errors/errors.hpp"

namespace date {
class time_zone;
}

namespace platform::chrono {

class Location {
 public:
  static std::shared_ptr<const Location> UTC();
  // The process's zone: $TZ when set and known, else the system's, else UTC.
  static std::shared_ptr<const Location> Local();
  static std::shared_ptr<const Location> Fixed(std::string name, int offset_seconds);
  static std::expected<std::shared_ptr<const Location>, errors::Error> Load(std::string_view name);

  const std::string& Name() const { return name_; }
  struct Zone {
    int offset;  // seconds east of UTC
    std::string abbrev;
    bool dst;
  };
  Zone At(int64_t unix_seconds) const;
  // The Unix seconds where the zone's period around `unix_seconds` begins and
  // ends (the end excluded); nullopt where it is unbounded (fixed zones: both).
  std::pair<std::optional<int64_t>, std::optional<int64_t>> Bounds(int64_t unix_seconds) const;

  Location(std::string name, const date::time_zone* tz, int fixed) : name_(std::move(name)), tz_(tz), fixed_(fixed) {}

 private:
  std::string name_;
  const date::time_zone* tz_;
  int fixed_;
};

using LocationPtr = std::shared_ptr<const Location>;

struct Civil {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time Now();  // in the local zone
  static Time Unix(int64_t sec, int64_t nsec, LocationPtr loc = nullptr);
  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp, LocationPtr loc = nullptr);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
  int64_t UnixMicro() const { return sec_ * 1'000'000 + nsec_ / 1000; }
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  int Nanosecond() const { return nsec_; }
  std::chrono::sys_time<std::chrono::nanoseconds> Sys() const;

  const Location& Loc() const;
  LocationPtr LocPtr() const { return loc_; }
  Time In(LocationPtr loc) const { return Unix(sec_, nsec_, std::move(loc)); }
  Time UTC() const { return In(nullptr); }
  Time Local() const { return In(Location::Local()); }
  Location::Zone Zone() const { return Loc().At(sec_); }

  Civil Fields() const;  // in the Time's own zone
  struct YearWeek {
    int year, week;  // ISO 8601: weeks start on Monday; week 1 holds the year's first Thursday
  };
  YearWeek ISOWeek() const;
  struct HourMinSec {
    int hour, minute, second;
  };
  HourMinSec Clock() const;
  // The start and end of the zone period in effect at this time, as Times in
  // its zone; the zero Time for a side that is unbounded (UTC, fixed zones).
  std::pair<Time, Time> ZoneBounds() const;

  // The time in `layout`, strftime-like (no locale: English names):
  //   %Y year  %y two-digit year  %m month  %d day  %e day, blank-padded
  //   %H hour  %I hour of 12  %p AM/PM  %M minute  %S second
  //   %N nanoseconds (9 digits; %3N, %6N the first 3 or 6)
  //   %a %A weekday (Mon, Monday)  %b %B month (Jan, January)  %j day of the year
  //   %z +hhmm  %:z +hh:mm  %Z zone abbreviation  %s Unix seconds
  //   %G %V ISO year and week  %u ISO weekday (1 = Monday)
  //   %F = %Y-%m-%d  %T = %H:%M:%S  %% a percent sign
  // Any other "%x" is written as it stands.
  std::string Format(std::string_view layout) const;
  void AppendFormat(std::string& out, std::string_view layout) const;

  // 17 bytes: version 1, Unix seconds (8, big-endian, signed), nanoseconds
  // (4), zone offset in seconds (4, signed; -2147483648 for UTC). Reading
  // gives the instant in UTC or in a fixed zone of that offset.
  std::string MarshalBinary() const;
  static std::expected<Time, errors::Error> UnmarshalBinary(std::string_view data);

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;
  Time AddDate(int years, int months, int days) const;
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  LocationPtr loc_;  // nullptr is UTC
};

// Builds a Time from calendar fields in `loc` (fields out of range are normalised).
Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, LocationPtr loc);

// RFC 3339: with_fraction writes up to nine digits without trailing zeros
// (none when zero); without, the fraction is cut off.
std::string FormatRFC3339(const Time& t, bool with_fraction);
std::expected<Time, errors::Error> ParseRFC3339(std::string_view text);
// "2006-01-02 15:04:05.999999999 -0700 MST"
std::string FormatReadable(const Time& t);

}  // namespace platform::chrono
