// The calendar read-outs beyond Fields, layouts, zone periods and the binary form.
#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <climits>
#include <cstdio>

#include "platform/chrono/time.hpp"

namespace platform::chrono {

namespace {

// Indexed by Fields().weekday, with 0 for Sunday; the %a directive takes the first three letters.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// Writes the magnitude in decimal, puts the sign before any padding, and pads only the digits up
// to `width`. For example, Number(out, -7, 3) gives "-007" and Number(out, 5, 2, ' ') gives " 5".
// A width of 1 never pads.
void Number(std::string& out, int64_t v, int width, char pad = '0') {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v < 0 ? -v : v));
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += pad;
  out.append(buf, static_cast<size_t>(n));
}

// Formats an offset in seconds as hours and minutes and drops any leftover seconds. For example,
// -19800 gives 19800/3600 = 5 and 19800/60%60 = 30, which is "-05:30" with the colon and "-0530"
// without it.
void Offset(std::string& out, int offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  Number(out, a / 3600, 2);
  if (colon) out += ':';
  Number(out, a / 60 % 60, 2);
}

// Stored in the offset slot of the binary form to mean UTC. It lies far outside the ±86400 range
// that UnmarshalBinary accepts, so no real offset can be mistaken for it.
constexpr int32_t kUTCMark = INT32_MIN;

// Big-endian, keeping only the low `bytes` bytes of v. For example, 0x0102 with 4 bytes gives 00
// 00 01 02.
void PutBig(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Inverse of PutBig; the caller must make sure at + bytes does not exceed in.size().
uint64_t GetBig(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

// Gives the start and end, in Unix seconds, of the zone period holding the instant, such as one
// daylight-saving span. A side is empty when there is no zone or when that period is open on that
// side.
std::pair<std::optional<int64_t>, std::optional<int64_t>> Location::Bounds(int64_t unix_seconds) const {
  if (!tz_) return {std::nullopt, std::nullopt};
  auto info = tz_->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
  auto side = [](date::sys_seconds s, date::sys_seconds limit) -> std::optional<int64_t> {
    if (s == limit) return std::nullopt;
    return s.time_since_epoch().count();
  };
  // The tz library marks the open ends of the first and last periods with its extreme seconds.
  return {side(info.begin, date::sys_seconds(date::sys_days(date::year::min() / 1 / 1))),
          side(info.end, date::sys_seconds(date::sys_days(date::year::max() / 12 / 31)))};
}

// Moves to the Thursday of the same Monday-to-Sunday week and numbers weeks from that Thursday's
// year. A Sunday is counted as day 7, so its Thursday is 3 days earlier.
Time::YearWeek Time::ISOWeek() const {
  Civil c = Fields();
  // The week belongs to the year of its Thursday.
  int isoWeekday = c.weekday == 0 ? 7 : c.weekday;
  date::sys_days day =
      date::year(c.year) / date::month(static_cast<unsigned>(c.month)) / date::day(static_cast<unsigned>(c.day));
  date::sys_days thursday = day + date::days(4 - isoWeekday);
  date::year_month_day ymd{thursday};
  // Zero-based day of the year; Thursdays on days 0 to 6 fall in week 1, and day 7 falls in week
  // 2.
  int yearday = static_cast<int>((thursday - date::sys_days(ymd.year() / 1 / 1)).count());
  return {static_cast<int>(ymd.year()), yearday / 7 + 1};
}

Time::HourMinSec Time::Clock() const {
  Civil c = Fields();
  return {c.hour, c.minute, c.second};
}

// A zero Time stands for an open end of the zone period.
std::pair<Time, Time> Time::ZoneBounds() const {
  auto [begin, end] = Loc().Bounds(sec_);
  return {begin ? Unix(*begin, 0, loc_) : Time(), end ? Unix(*end, 0, loc_) : Time()};
}

std::string Time::Format(std::string_view layout) const {
  std::string out;
  AppendFormat(out, layout);
  return out;
}

// Expands strftime-like directives and copies any other text as it is. A '%' at the very end is
// copied alone, and an unknown directive is copied with its '%'.
void Time::AppendFormat(std::string& out, std::string_view layout) const {
  Civil c = Fields();
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    size_t start = i++;
    char d = layout[i];
    // %3N, %6N and %9N truncate the 9-digit nanoseconds, so 123456789 gives "123" for %3N. A digit
    // not followed by 'N' reaches the default case and is copied as "%3".
    if ((d == '3' || d == '6' || d == '9') && i + 1 < layout.size() && layout[i + 1] == 'N') {
      std::string nanos;
      Number(nanos, c.nanosecond, 9);
      out += nanos.substr(0, static_cast<size_t>(d - '0'));
      ++i;
      continue;
    }
    if (d == ':' && i + 1 < layout.size() && layout[i + 1] == 'z') {
      Offset(out, Zone().offset, true);
      ++i;
      continue;
    }
    switch (d) {
      case 'Y':
        Number(out, c.year, 4);
        break;
      case 'y':
        // Keeps the result in 0..99 for negative years: -5 % 100 is -5, then +100 and %100 give
        // 95.
        Number(out, ((c.year % 100) + 100) % 100, 2);
        break;
      case 'm':
        Number(out, c.month, 2);
        break;
      case 'd':
        Number(out, c.day, 2);
        break;
      case 'e':
        Number(out, c.day, 2, ' ');
        break;
      case 'H':
        Number(out, c.hour, 2);
        break;
      case 'I':
        // Maps a 24-hour value to 12-hour: hour 0 gives 12 and hour 13 gives 1.
        Number(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
        break;
      case 'p':
        out += c.hour < 12 ? "AM" : "PM";
        break;
      case 'M':
        Number(out, c.minute, 2);
        break;
      case 'S':
        Number(out, c.second, 2);
        break;
      case 'N':
        Number(out, c.nanosecond, 9);
        break;
      case 'a':
        out.append(kWeekdays[static_cast<size_t>(c.weekday)], 3);
        break;
      case 'A':
        out += kWeekdays[static_cast<size_t>(c.weekday)];
        break;
      case 'b':
        out.append(kMonths[static_cast<size_t>(c.month - 1)], 3);
        break;
      case 'B':
        out += kMonths[static_cast<size_t>(c.month - 1)];
        break;
      case 'j':
        Number(out, c.yearday, 3);
        break;
      case 'z':
        Offset(out, Zone().offset, false);
        break;
      case 'Z':
        out += Zone().abbrev;
        break;
      case 's':
        // Unix seconds with no padding.
        Number(out, sec_, 1);
        break;
      case 'G':
        Number(out, ISOWeek().year, 4);
        break;
      case 'V':
        Number(out, ISOWeek().week, 2);
        break;
      case 'u':
        Number(out, c.weekday == 0 ? 7 : c.weekday, 1);
        break;
      case 'F':
        // The recursive call reads Fields() again, which gives the same instant.
        AppendFormat(out, "%Y-%m-%d");
        break;
      case 'T':
        AppendFormat(out, "%H:%M:%S");
        break;
      case '%':
        out += '%';
        break;
      default:
        out.append(layout.substr(start, 2));
    }
  }
}

// Builds 17 bytes: version 1, then 8 bytes of seconds, 4 of nanoseconds and 4 of offset (or the
// UTC mark), all big-endian. Only the current offset is kept, not the zone's name or rules.
std::string Time::MarshalBinary() const {
  std::string out;
  out.reserve(17);
  out += '\x01';
  PutBig(out, static_cast<uint64_t>(sec_), 8);
  PutBig(out, static_cast<uint32_t>(nsec_), 4);
  bool utc = !loc_ || loc_.get() == Location::UTC().get();
  PutBig(out, static_cast<uint32_t>(utc ? kUTCMark : Zone().offset), 4);
  return out;
}

// Checks run in this order: empty, version, length, nanoseconds, offset. A non-UTC value comes
// back in an unnamed fixed zone.
std::expected<Time, errors::Error> Time::UnmarshalBinary(std::string_view data) {
  if (data.empty()) return std::unexpected(errors::New("Time.UnmarshalBinary: no data"));
  if (data[0] != '\x01') return std::unexpected(errors::New("Time.UnmarshalBinary: unsupported version"));
  if (data.size() != 17) return std::unexpected(errors::New("Time.UnmarshalBinary: invalid length"));
  auto sec = static_cast<int64_t>(GetBig(data, 1, 8));
  auto nsec = static_cast<int64_t>(GetBig(data, 9, 4));
  // Narrowing to int32_t brings back the sign, so an offset of -3600 survives the trip.
  auto offset = static_cast<int32_t>(static_cast<uint32_t>(GetBig(data, 13, 4)));
  if (nsec >= 1'000'000'000) return std::unexpected(errors::New("Time.UnmarshalBinary: invalid nanoseconds"));
  if (offset == kUTCMark) return Unix(sec, nsec);
  // The offset must lie strictly within one day.
  if (offset <= -86400 || offset >= 86400) {
    return std::unexpected(errors::New("Time.UnmarshalBinary: invalid zone offset"));
  }
  return Unix(sec, nsec, Location::Fixed("", offset));
}

}  // namespace platform::chrono
