/*
 * Turns cron specifications into schedules and finds their next due moment. Parse strips an
 * optional zone prefix and hands "@" forms to Descriptor. Otherwise it splits the spec into
 * blank-separated fields and adds a "0" seconds field to five-field specs. Each field passes
 * through ParseField, ParseItem and ParseValue or ParseNumber into a mask where bit v stands for
 * value v. SpecSchedule::Next walks those masks through the calendar; ConstantDelaySchedule::Next
 * adds a fixed delay.
 */
#include "platform/cron/schedule.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "platform/chrono/duration.hpp"

namespace platform::cron {

using chrono::Duration;
using chrono::Time;
using namespace std::chrono_literals;

namespace {

// Inclusive range of one field; names, when set, maps a lowercase name to the value equal to its
// index.
struct Bounds {
  int min, max;
  const std::array<std::string_view, 13>* names;  // index = value
};

constexpr std::array<std::string_view, 13> kMonths = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Only seven names are given; the six trailing entries are empty, and ParseValue skips empty
// names, just as it skips index 0 of the month table.
constexpr std::array<std::string_view, 13> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr Bounds kSecond{0, 59, nullptr}, kMinute{0, 59, nullptr}, kHour{0, 23, nullptr}, kDom{1, 31, nullptr},
    kMonth{1, 12, &kMonths}, kDow{0, 6, &kDays};

using Result = std::expected<uint64_t, errors::Error>;
std::unexpected<errors::Error> Fail(std::string msg) { return std::unexpected(errors::New(std::move(msg))); }

// Keeps empty pieces, so "" gives one empty piece and the result is never empty: callers read
// element 0 without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole text must be consumed and must not be empty, so "5x" and "" fail as invalid syntax.
// from_chars accepts a leading minus, which is why negatives are rejected separately below. A
// value beyond int reports out of range.
std::expected<int, errors::Error> ParseNumber(std::string_view expr) {
  int v = 0;
  auto [end, ec] = std::from_chars(expr.data(), expr.data() + expr.size(), v);
  bool ok = ec == std::errc() && end == expr.data() + expr.size() && !expr.empty();
  if (!ok) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail("failed to parse int from " + std::string(expr) + ": strconv.Atoi: parsing " + errors::Quote(expr) +
                ": " + why);
  }
  if (v < 0) return Fail("negative number (" + std::to_string(v) + ") not allowed: " + std::string(expr));
  return v;
}

// Names match case-insensitively, so "JaN" gives 1 and "SuN" gives 0; anything else is read as a
// number.
std::expected<int, errors::Error> ParseValue(std::string_view expr, const Bounds& b) {
  if (b.names) {
    std::string lower(expr);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == lower) return static_cast<int>(i);
    }
  }
  return ParseNumber(expr);
}

// One list item: "*", "?", a value or a range "a-b", each with an optional "/step".
Result ParseItem(std::string_view expr, const Bounds& b) {
  auto rangeAndStep = Split(expr, '/');
  if (rangeAndStep.size() > 2) return Fail("too many slashes: " + std::string(expr));
  auto lowAndHigh = Split(rangeAndStep[0], '-');
  int start, end;
  uint64_t extra = 0;
  if (lowAndHigh[0] == "*" || lowAndHigh[0] == "?") {
    start = b.min;
    end = b.max;
    extra = SpecSchedule::kStar;
  } else {
    auto low = ParseValue(lowAndHigh[0], b);
    if (!low) return std::unexpected(low.error());
    start = end = *low;
    if (lowAndHigh.size() == 2) {
      auto high = ParseValue(lowAndHigh[1], b);
      if (!high) return std::unexpected(high.error());
      end = *high;
    } else if (lowAndHigh.size() > 2) {
      return Fail("too many hyphens: " + std::string(expr));
    }
  }
  int step = 1;
  if (rangeAndStep.size() == 2) {
    auto s = ParseNumber(rangeAndStep[1]);
    if (!s) return std::unexpected(s.error());
    step = *s;
    // With a single value and a step, the range runs to the field's maximum: seconds "10/20" gives
    // 10, 30 and 50.
    if (lowAndHigh.size() == 1 && extra == 0) end = b.max;  // "n/step" runs to the field's end
    if (step > 1) extra = 0;
  }
  std::string e(expr);
  // The checks run in this order, so an item reports only the first rule it breaks: below minimum,
  // above maximum, reversed range, then a zero step.
  if (start < b.min)
    return Fail("beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(b.min) +
                "): " + e);
  if (end > b.max)
    return Fail("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) + "): " + e);
  if (start > end)
    return Fail("beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) +
                "): " + e);
  if (step == 0) return Fail("step of range should be a positive number: " + e);
  uint64_t bits = extra;
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return bits;
}

// Items of a comma list are ORed together, and the first bad item's error is returned: "1,2,5-9/2"
// gives 1, 2, 5, 7 and 9.
Result ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (auto item : Split(field, ',')) {
    auto r = ParseItem(item, b);
    if (!r) return r;
    bits |= *r;
  }
  return bits;
}

uint64_t All(const Bounds& b) {
  uint64_t bits = 0;
  for (int v = b.min; v <= b.max; ++v) bits |= uint64_t{1} << v;
  return bits;
}

// Descriptors start from midnight every day: bit 0 of second, minute and hour is value 0. Both day
// fields start full and carry kStar, so either one alone can narrow the day. Yearly keeps day 1 of
// January, monthly day 1, weekly Sunday, hourly every hour. "@every" does not use the zone.
std::expected<SchedulePtr, errors::Error> Descriptor(std::string_view spec, chrono::LocationPtr loc) {
  auto s = std::make_shared<SpecSchedule>();
  s->location = loc;
  s->second = 1;
  s->minute = 1;
  s->hour = 1;
  s->dom = All(kDom) | SpecSchedule::kStar;
  s->month = All(kMonth);
  s->dow = All(kDow) | SpecSchedule::kStar;
  if (spec == "@yearly" || spec == "@annually") {
    s->dom = 1 << 1;
    s->month = 1 << 1;
  } else if (spec == "@monthly") {
    s->dom = 1 << 1;
  } else if (spec == "@weekly") {
    s->dow = 1 << 0;
  } else if (spec == "@daily" || spec == "@midnight") {
  } else if (spec == "@hourly") {
    s->hour = All(kHour);
  } else if (spec.starts_with("@every ")) {
    auto d = chrono::ParseDuration(spec.substr(7));
    if (!d) return Fail("failed to parse duration " + std::string(spec) + ": " + d.error().Message());
    return Every(*d);
  } else {
    return Fail("unrecognized descriptor: " + std::string(spec));
  }
  return s;
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

}  // namespace

// A delay under 1 s becomes 1 s and any fraction is dropped: 500 ms gives 1 s, 1.5 s gives 1 s, 90
// s stays 90 s.
std::shared_ptr<const ConstantDelaySchedule> Every(Duration d) {
  if (d < 1s) d = 1s;
  auto s = std::make_shared<ConstantDelaySchedule>();
  s->delay = d - d % 1s;
  return s;
}

// Subtracting the nanoseconds lands on a whole second: from 10:00:00.7 with 90 s, the result is
// 10:01:30.
Time ConstantDelaySchedule::Next(const Time& t) const { return t.Add(delay - Duration(t.Nanosecond())); }

// Walks forward field by field from the largest: a month that does not match
// moves to the next month, a day to the next day, and so on; moving a field
// starts the smaller ones at their beginning. Hours, minutes and seconds move
// in elapsed time, so a daylight-saving gap is skipped and a repeated hour is
// seen twice. Five years without a match means never.
Time SpecSchedule::Next(const Time& from) const {
  chrono::LocationPtr loc = location ? location : from.LocPtr();
  Time t = from.In(loc);
  // Moves to the next whole second strictly after from: both 10:00:00 and 10:00:00.5 become
  // 10:00:01.
  t = t.Add(Duration(1s) - Duration(t.Nanosecond()));
  // Set when a field first advances: smaller fields are reset to their start only that once,
  // because later steps already begin at a start.
  bool moved = false;
  auto dayMatches = [&](const chrono::Civil& c) {
    bool domMatch = Has(dom, c.day), dowMatch = Has(dow, c.weekday);
    // If either day field is a wildcard, both must match, and the wildcard matches every day; if
    // both are restricted, either one suffices.
    if ((dom & kStar) || (dow & kStar)) return domMatch && dowMatch;
    return domMatch || dowMatch;
  };
  // A spec such as "0 0 30 2 *" never matches, so the search gives up past five years and returns
  // the zero Time.
  const int yearLimit = t.Fields().year + 5;
  chrono::Civil c;
wrap:
  c = t.Fields();
  if (c.year > yearLimit) return Time();
  while (!Has(month, c.month)) {
    if (!moved) {
      moved = true;
      t = chrono::Date(c.year, c.month, 1, 0, 0, 0, 0, loc);
    }
    t = t.AddDate(0, 1, 0);
    c = t.Fields();
    if (c.month == 1) goto wrap;
  }
  while (!dayMatches(c)) {
    if (!moved) {
      moved = true;
      t = chrono::Date(c.year, c.month, c.day, 0, 0, 0, 0, loc);
    }
    t = t.AddDate(0, 0, 1);
    c = t.Fields();
    // A day that did not start at midnight (a daylight-saving change at 00:00).
    if (c.hour != 0) {
      // Snaps back to midnight: a day found starting at 01:00 moves back one hour, and one at
      // 23:00 moves forward one hour.
      t = c.hour > 12 ? t.Add(std::chrono::hours(24 - c.hour)) : t.Add(std::chrono::hours(-c.hour));
      c = t.Fields();
    }
    if (c.day == 1) goto wrap;
  }
  while (!Has(hour, c.hour)) {
    if (!moved) {
      moved = true;
      t = t.Add(-Duration(std::chrono::seconds(c.minute * 60 + c.second)));
    }
    // Adding an hour of elapsed time skips a spring-forward gap, so in New York on 8 March hour 2
    // is never seen.
    t = t.Add(1h);
    c = t.Fields();
    if (c.hour == 0) goto wrap;
  }
  while (!Has(minute, c.minute)) {
    if (!moved) {
      moved = true;
      t = t.Add(-Duration(std::chrono::seconds(c.second)));
    }
    t = t.Add(1min);
    c = t.Fields();
    if (c.minute == 0) goto wrap;
  }
  while (!Has(second, c.second)) {
    moved = true;
    t = t.Add(1s);
    c = t.Fields();
    if (c.second == 0) goto wrap;
  }
  // The answer is given in the zone of the moment asked about, so a TZ= schedule reports in the
  // caller's zone.
  return t.In(from.LocPtr());
}

std::expected<SchedulePtr, errors::Error> Parser::Parse(std::string_view spec) const {
  if (spec.empty()) return Fail("empty spec string");
  chrono::LocationPtr loc;
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t blank = spec.find(' ');
    std::string_view name =
        spec.substr(eq + 1, blank == std::string_view::npos ? std::string_view::npos : blank - eq - 1);
    auto l = chrono::Location::Load(name);
    if (!l) return Fail("provided bad location " + std::string(name) + ": " + l.error().Message());
    loc = *l;
    // The rest is trimmed; "CRON_TZ=UTC" leaves nothing and fails as empty.
    spec = blank == std::string_view::npos ? std::string_view() : spec.substr(blank);
    while (!spec.empty() && IsBlank(spec.front())) spec.remove_prefix(1);
    while (!spec.empty() && IsBlank(spec.back())) spec.remove_suffix(1);
    if (spec.empty()) return Fail("empty spec string");
  }
  if (spec.starts_with("@")) return Descriptor(spec, loc);
  auto fields = Fields(spec);
  size_t want = seconds ? 6 : 5;
  if (fields.size() != want) {
    std::string list = "[";
    for (size_t i = 0; i < fields.size(); ++i) list += (i ? " " : "") + std::string(fields[i]);
    return Fail("expected exactly " + std::to_string(want) + " fields, found " + std::to_string(fields.size()) + ": " +
                list + "]");
  }
  // Five-field specs fire at second 0 of each matching minute.
  if (!seconds) fields.insert(fields.begin(), "0");
  auto s = std::make_shared<SpecSchedule>();
  s->location = loc;
  const Bounds* bounds[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  uint64_t* dest[] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int i = 0; i < 6; ++i) {
    auto bits = ParseField(fields[i], *bounds[i]);
    if (!bits) return std::unexpected(bits.error());
    *dest[i] = *bits;
  }
  return s;
}

}  // namespace platform::cron
