/*
 * Holds zones and instants. A Location gives the UTC offset and abbreviation for a Unix second,
 * taken either from its fixed offset or from the tz database, and the database path uses a
 * per-thread cache of the last period it found. A Time pairs Unix seconds and nanoseconds with a
 * Location. Calendar fields, Date and both text formats all convert through the offset that
 * Location::At returns for the instant, so civil values are computed when needed and never stored.
 * Date turns a local wall time into an instant by guessing the offset and then correcting it.
 */
#include "platform/chrono/time.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <cstdlib>

namespace platform::chrono {

namespace {

// Rounds toward negative infinity where / truncates: FloorDiv(-1, 86400) is -1, so an instant just
// before 1970 falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string TwoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Seconds of the offset are dropped: -12600 gives "-03:30" with the colon and "-0330" without.
std::string OffsetText(int offset, bool colon) {
  std::string s = offset < 0 ? "-" : "+";
  int a = offset < 0 ? -offset : offset;
  s += TwoDigits(a / 3600);
  if (colon) s += ':';
  s += TwoDigits(a / 60 % 60);
  return s;
}

}  // namespace

// UTC and Local live for the whole process, and the pointers handed out own
// nothing: copying a time in either zone (every row read, every log record)
// then touches no shared reference count.
LocationPtr Location::UTC() {
  static const Location& utc = *new Location("UTC", nullptr, 0);  // never destroyed
  return LocationPtr(LocationPtr(), &utc);
}

LocationPtr Location::Local() {
  static const Location* local = [] {
    const date::time_zone* tz = nullptr;
    try {
      const char* env = std::getenv("TZ");
      if (env && *env) {
        std::string_view name = env;
        // A leading ':' in TZ is removed before the lookup.
        if (name.front() == ':') name.remove_prefix(1);
        tz = date::locate_zone(name);
      } else {
        tz = date::current_zone();
      }
    } catch (const std::exception&) {
      tz = nullptr;  // no usable zone data: local time is UTC
    }
    return new Location("Local", tz, 0);  // never destroyed
  }();
  return LocationPtr(LocationPtr(), local);
}

LocationPtr Location::Fixed(std::string name, int offset_seconds) {
  // A fixed zone has no tz pointer, so At answers from its name and offset alone.
  return std::make_shared<Location>(std::move(name), nullptr, offset_seconds);
}

std::expected<LocationPtr, errors::Error> Location::Load(std::string_view name) {
  // "" and "UTC" share the process-wide UTC, while each named zone gets a new Location on every
  // call.
  if (name == "" || name == "UTC") return UTC();
  if (name == "Local") return Local();
  try {
    return std::make_shared<Location>(std::string(name), date::locate_zone(name), 0);
  } catch (const std::exception&) {
    return std::unexpected(errors::New("unknown time zone " + std::string(name)));
  }
}

Location::Zone Location::At(int64_t unix_seconds) const {
  if (!tz_) {
    // An offset-0 "UTC", or a "Local" with no zone data, reports "UTC"; an unnamed fixed zone such
    // as one from ParseRFC3339 uses its offset text, for example "+0330", as its abbreviation.
    if (fixed_ == 0 && (name_ == "UTC" || name_ == "Local")) return {0, "UTC", false};
    return {fixed_, name_.empty() ? OffsetText(fixed_, false) : name_, false};
  }
  // Times met together are mostly in one period of their zone: the last
  // period this thread looked up answers without searching the zone's rules.
  struct Period {
    const date::time_zone* tz = nullptr;
    int64_t begin = 0, end = 0;
    Zone zone;
  };
  // Being thread_local, the cache needs no lock. It holds a half-open range [begin, end) and is
  // keyed by tz pointer, so a lookup in another zone replaces it.
  thread_local Period last;
  if (last.tz == tz_ && unix_seconds >= last.begin && unix_seconds < last.end) return last.zone;
  auto info = tz_->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
  last = {tz_,
          info.begin.time_since_epoch().count(),
          info.end.time_since_epoch().count(),
          {static_cast<int>(info.offset.count()), info.abbrev, info.save.count() != 0}};
  return last.zone;
}

Time Time::Now() {
  return FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                 Location::Local());
}

Time Time::Unix(int64_t sec, int64_t nsec, LocationPtr loc) {
  Time t;
  // This moves nsec into [0, 1e9) and carries the rest into seconds: Unix(5, -1) gives sec 4 and
  // nsec 999999999.
  t.sec_ = sec + FloorDiv(nsec, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.loc_ = std::move(loc);
  return t;
}

Time Time::FromSys(std::chrono::sys_time<std::chrono::nanoseconds> tp, LocationPtr loc) {
  // The full nanosecond count goes in as nsec so that Unix splits it into seconds.
  return Unix(0, tp.time_since_epoch().count(), std::move(loc));
}

std::chrono::sys_time<std::chrono::nanoseconds> Time::Sys() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(UnixNano()));
}

const Location& Time::Loc() const { return loc_ ? *loc_ : *Location::UTC(); }

Civil Time::Fields() const {
  // The zone offset shifts the instant to local seconds, which are then split into days since 1970
  // and seconds of the day.
  int64_t local = sec_ + Zone().offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  date::sys_days sd{date::days(days)};
  date::year_month_day ymd{sd};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(date::weekday(sd).c_encoding());
  // Days since January 1 of the same year, plus one.
  c.yearday = static_cast<int>((sd - date::sys_days(ymd.year() / 1 / 1)).count()) + 1;
  return c;
}

// Going through Unix carries nanosecond overflow into the seconds, in both directions.
Time Time::Add(Duration d) const { return Unix(sec_, static_cast<int64_t>(nsec_) + d.count(), loc_); }

Duration Time::Sub(const Time& o) const { return Duration((sec_ - o.sec_) * 1'000'000'000 + (nsec_ - o.nsec_)); }

Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  // Date normalises fields that run over, so January 31 plus one month is February 31, which is
  // March 3 in 2025, keeping the wall clock and resolving the offset again in the zone.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, loc_);
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Relative to the zero Time, like the rest of the calendar arithmetic.
  __int128 abs = static_cast<__int128>(sec_ - kZeroUnix) * 1'000'000'000 + nsec_;
  __int128 r = abs % d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Time::Round(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 abs = static_cast<__int128>(sec_ - kZeroUnix) * 1'000'000'000 + nsec_;
  int64_t r = static_cast<int64_t>(abs % d.count());
  // An exact half rounds up: with r+r equal to d, the time moves forward.
  if (r + r < d.count()) return Add(Duration(-r));
  return Add(Duration(d.count() - r));
}

int Time::Compare(const Time& o) const {
  // Only the instant is compared; the locations play no part.
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, LocationPtr loc) {
  // Normalise the month into the year, then count days from the first of that month.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  int64_t y = year + FloorDiv(m0, 12);
  // Month 13 becomes January of y+1 and month 0 becomes December of y-1.
  m0 -= FloorDiv(m0, 12) * 12;
  date::sys_days first = date::year(static_cast<int>(y)) / date::month(static_cast<unsigned>(m0 + 1)) / 1;
  // The day is added as an offset from the first of the month, so day 0 or day 32 rolls into the
  // next or previous month.
  int64_t days = first.time_since_epoch().count() + day - 1;
  int64_t local = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec;
  Time guess = Time::Unix(local, nsec, loc);
  // The offset depends on the instant; two rounds settle it except inside a gap.
  int off = guess.Zone().offset;
  Time t = Time::Unix(local - off, nsec, loc);
  int off2 = t.Zone().offset;
  if (off2 != off) t = Time::Unix(local - off2, nsec, loc);
  return t;
}

std::string FormatRFC3339(const Time& t, bool with_fraction) {
  // Written digit by digit: this runs for every log record and every time in
  // an answer, and the printf family costs several times as much.
  Civil c = t.Fields();
  // Writes v zero-padded to exactly width characters, right to left.
  auto digits = [](char* at, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  char buf[40];
  char* p = buf;
  // For year 10000, snprintf writes "10000" and p moves forward by the five characters it returns.
  if (c.year >= 0 && c.year <= 9999) {
    digits(p, c.year, 4);
    p += 4;
  } else {
    p += std::snprintf(p, 12, "%04d", c.year);  // outside the four-digit years
  }
  *p++ = '-';
  digits(p, c.month, 2);
  // The rest, "MM-DDTHH:MM:SS", sits at fixed positions after the year, 14 characters in all.
  p[2] = '-';
  digits(p + 3, c.day, 2);
  p[5] = 'T';
  digits(p + 6, c.hour, 2);
  p[8] = ':';
  digits(p + 9, c.minute, 2);
  p[11] = ':';
  digits(p + 12, c.second, 2);
  p += 14;
  if (with_fraction && c.nanosecond != 0) {
    *p++ = '.';
    digits(p, c.nanosecond, 9);
    int n = 9;
    while (p[n - 1] == '0') --n;
    p += n;
  }
  int off = t.Zone().offset;
  // Any zero offset is written as Z, whatever the zone's name.
  if (off == 0) {
    *p++ = 'Z';
  } else {
    int a = off < 0 ? -off : off;
    *p++ = off < 0 ? '-' : '+';
    digits(p, a / 3600, 2);
    p[2] = ':';
    digits(p + 3, a / 60 % 60, 2);
    p += 5;
  }
  return std::string(buf, p);
}

std::string FormatReadable(const Time& t) {
  Civil c = t.Fields();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  if (c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, "%09d", c.nanosecond);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  auto zone = t.Zone();
  // An unnamed fixed zone shows its offset twice, as the number and as the abbreviation.
  out += ' ' + OffsetText(zone.offset, false) + ' ' + zone.abbrev;
  return out;
}

std::expected<Time, errors::Error> ParseRFC3339(std::string_view s) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(errors::New("parsing time \"" + std::string(s) + "\" as RFC 3339: " + why));
  };
  // When it fails, this returns false and leaves out unwritten.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size check comes before any index past the year. Twenty characters is the shortest form,
  // ending in a bare Z.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
      s[16] != ':' || !digits(17, 2, second)) {
    return fail("cannot parse");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  date::year_month_day ymd = date::year(year) / date::month(month) / date::day(day);
  // ok() catches days the month lacks, such as February 30; day 0 is refused on its own.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int nsec = 0;
  // Each further digit adds a tenth as much. After nine digits scale reaches 0, so any more digits
  // are read but add nothing.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    int scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("cannot parse fraction");
  }
  LocationPtr loc;
  int offset = 0;
  // The zone must end the string exactly as Z or ±hh:mm, which is why "+0300" and anything
  // trailing are refused.
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    loc = Location::UTC();
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return fail("cannot parse offset");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    // +00:00 maps to UTC so that it is written back as Z.
    loc = offset == 0 ? Location::UTC() : Location::Fixed("", offset);
  } else {
    return fail("cannot parse zone");
  }
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset gives UTC: 10:15:30+03:00 becomes 07:15:30Z.
  int64_t sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::Unix(sec, nsec, loc);
}

}  // namespace platform::chrono
