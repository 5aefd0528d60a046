// Cron schedules and their parser.
//
// A Schedule answers one question: the first moment strictly after t at which
// it is due, or the zero Time when there is none (a day that never comes,
// such as 30 February). Specifications have five fields (minute hour
// day-of-month month day-of-week), or six with a leading seconds field;
// descriptors ("@daily", "@every 90s", ...) and a "TZ=Zone " or
// "CRON_TZ=Zone " prefix are accepted.
//
//   auto s = cron::Parser{}.Parse("*/5 * * * *");         // or Parser{.seconds = true}
//   if (s) next = (*s)->Next(chrono::Time::Now());
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/chrono/time.hpp"
#include "platform/errors/errors.hpp"

namespace platform::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual chrono::Time Next(const chrono::Time& t) const = 0;
};
using SchedulePtr = std::shared_ptr<const Schedule>;

// Field sets as bit masks; bit 63 marks a day field written "*" or "?".
struct SpecSchedule : Schedule {
  static constexpr uint64_t kStar = uint64_t{1} << 63;
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  chrono::LocationPtr location;  // from a TZ= prefix; nullptr: the zone of the moment asked about
  chrono::Time Next(const chrono::Time& t) const override;
};

// Every `delay`, counted from the whole second of the moment asked about.
struct ConstantDelaySchedule : Schedule {
  chrono::Duration delay;
  chrono::Time Next(const chrono::Time& t) const override;
};

// A constant delay of d raised to at least 1 s, fractions of a second dropped.
std::shared_ptr<const ConstantDelaySchedule> Every(chrono::Duration d);

struct Parser {
  bool seconds = false;  // six fields, seconds first
  std::expected<SchedulePtr, errors::Error> Parse(std::string_view spec) const;
};

}  // namespace platform::cron
