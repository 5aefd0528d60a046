/*
 * Turns nanosecond durations into their compact text form and back again. FormatDuration chooses a
 * unit from the magnitude and leaves the digits to AppendScaled, which prints a scaled integer
 * without trailing fractional zeros. ParseDuration reads the text as a run of number-and-unit
 * pairs, sums nanoseconds in unsigned arithmetic and refuses any step that would go past the int64
 * maximum.
 */
#include "platform/chrono/duration.hpp"

#include <cstdint>
#include <limits>

namespace platform::chrono {

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  // prec is 0, 3, 6 or 9 here, so pow never exceeds 10^9.
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Filling from the right keeps leading zeros: v=1005, prec=3 gives frac 5, digits "005", output
  // "1.005".
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic gives the magnitude even for the int64 minimum, whose absolute
  // value has no int64 form.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = 0 - u;
  }
  // Below one second the unit is picked by size: 850 is written in ns, 1500 becomes "1.5" in the
  // micro unit, and 1500000 becomes "1.5ms".
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      AppendScaled(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendScaled(out, u, 3);
      out += "\xC2\xB5s";  // µs
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1'000'000'000, frac = u % 1'000'000'000;
  // Minutes are printed whenever hours are, so 2h+3s gives "2h0m3s", while 90.5s (0 hours, 1
  // minute) gives "1m30.5s".
  uint64_t hours = secs / 3600, mins = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  // Seconds within the minute and the nanosecond fraction combine into one nine-place scaled
  // value.
  AppendScaled(out, (secs % 60) * 1'000'000'000 + frac, 9);
  out += 's';
  return out;
}

std::expected<Duration, errors::Error> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return std::unexpected(errors::New("time: invalid duration " + errors::Quote(orig))); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // "0", "+0" and "-0" are the only values accepted without a unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // The check runs before the multiply, and the remaining digits are still consumed so that
      // the error comes after the whole number is read.
      if (whole > (kMax - (text[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + (text[i] - '0');
    }
    if (overflow) return invalid();
    bool had_digits = i > 0;
    // The fraction keeps up to 18 digits, which is all a nanosecond count can use.
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once scale reaches 10^18, further fraction digits are read past and ignored.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
      had_digits = had_digits || i > start;
    }
    // A point needs digits on at least one side: ".5s" passes and ".s" fails.
    if (!had_digits) return invalid();
    size_t u = i;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    std::string_view unit = text.substr(i, u - i);
    if (unit.empty()) {
      return std::unexpected(errors::New("time: missing unit in duration " + errors::Quote(orig)));
    }
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1'000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000;
    else if (unit == "m")
      mult = 60'000'000'000;
    else if (unit == "h")
      mult = 3'600'000'000'000;
    else {
      return std::unexpected(
          errors::New("time: unknown unit " + errors::Quote(unit) + " in duration " + errors::Quote(orig)));
    }
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // The fraction's share is computed in long double and truncated: "1.5us" gives 1*1000 plus
      // 5*1000/10, which is 1500.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    text.remove_prefix(u);
  }
  // total is at most the int64 maximum, so negating it cannot overflow.
  return Duration(neg ? -static_cast<int64_t>(total) : static_cast<int64_t>(total));
}

}  // namespace platform::chrono
