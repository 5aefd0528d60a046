/*
 * Checks the duration text form in both directions, then the Time type: its zero value, RFC 3339
 * round trips and rejections, named zone lookups with calendar arithmetic, and formatting at
 * extreme offsets, fractions and years.
 */
#include <gtest/gtest.h>

#include "platform/chrono/duration.hpp"
#include "platform/chrono/time.hpp"

namespace platform::chrono {
namespace {

using namespace std::chrono_literals;

TEST(Duration, CompactTextForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{0ns, "0s"},       {850ns, "850ns"},     {1500ns, "1.5\xC2\xB5s"},
               {1500us, "1.5ms"}, {90500ms, "1m30.5s"}, {2h + 3s, "2h0m3s"},
               {-2s, "-2s"},      {30s, "30s"},         {1h, "1h0m0s"}};
  // Each case is checked both ways, so every expected text must also parse back to exactly the
  // same duration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(ParseDuration(c.want).value(), c.d);
  }
}

TEST(Duration, ParseForms) {
  EXPECT_EQ(ParseDuration("1h30m").value(), 90min);
  EXPECT_EQ(ParseDuration("250ms").value(), 250ms);
  // An explicit plus sign and a fraction together: 1.5 times 1000 gives 1500ns.
  EXPECT_EQ(ParseDuration("+1.5us").value(), 1500ns);
  // A fraction needs no digits before its point.
  EXPECT_EQ(ParseDuration(".5s").value(), 500ms);
  EXPECT_EQ(ParseDuration("0").value(), 0s);
  // Only a bare "0" may omit the unit; any other bare number is refused with the missing-unit
  // message.
  EXPECT_EQ(ParseDuration("90").error().Message(), "time: missing unit in duration \"90\"");
  EXPECT_EQ(ParseDuration("3d").error().Message(), "time: unknown unit \"d\" in duration \"3d\"");
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  // After "1.s" the trailing point has no digits on either side, so the whole text is refused.
  EXPECT_FALSE(ParseDuration("1.s.").has_value());
  // This is far beyond the roughly 2.56 million hours that fit in int64 nanoseconds.
  EXPECT_FALSE(ParseDuration("9999999999h").has_value());
}

TEST(Time, ZeroIsYearOneWhateverTheZone) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // In changes only the zone and keeps the seconds, and IsZero ignores the zone, so the zero Time
  // stays zero.
  EXPECT_TRUE(zero.In(Location::Fixed("X", 3600)).IsZero());
  EXPECT_EQ(FormatRFC3339(zero, false), "0001-01-01T00:00:00Z");
  // The Unix epoch is a real moment, distinct from the zero Time.
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, Rfc3339RoundTrips) {
  struct Case {
    const char* in;
    const char* nano;
    const char* secs;
  } cases[] = {
      {"2025-03-01T10:15:30+03:00", "2025-03-01T10:15:30+03:00", "2025-03-01T10:15:30+03:00"},
      {"2025-03-01T10:15:30.999Z", "2025-03-01T10:15:30.999Z", "2025-03-01T10:15:30Z"},
      {"2025-03-01T10:15:30,5-01:30", "2025-03-01T10:15:30.5-01:30", "2025-03-01T10:15:30-01:30"},
      {"2025-03-01T10:15:30.000000001+00:00", "2025-03-01T10:15:30.000000001Z", "2025-03-01T10:15:30Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A comma fraction comes back with a point, +00:00 comes back as Z, and the seconds form cuts
    // .999 off instead of rounding.
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(FormatRFC3339(*t, true), c.nano);
    EXPECT_EQ(FormatRFC3339(*t, false), c.secs);
  }
  // Compare looks only at the instant, so the same moment written in two zones is equal.
  EXPECT_EQ(ParseRFC3339("2025-03-01T07:15:30Z")->Compare(*ParseRFC3339("2025-03-01T10:15:30+03:00")), 0);
}

TEST(Time, Rfc3339RejectsMalformed) {
  // Among these are a date with no time, month 13, February 30, hour 24, a missing zone, a point
  // with no digits, a space separator and an offset with no colon.
  for (const char* bad :
       {"", "2025-03-01", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:15:30",
        "2025-03-01T10:15:30.Z", "2025-03-01 10:15:30Z", "2025-03-01T10:15:30+0300"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).has_value());
  }
}

TEST(Time, NamedZonesAndCalendar) {
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  Time summer = Date(2025, 7, 1, 12, 0, 0, 0, *berlin);
  EXPECT_EQ(FormatRFC3339(summer, false), "2025-07-01T12:00:00+02:00");
  EXPECT_EQ(FormatReadable(summer), "2025-07-01 12:00:00 +0200 CEST");
  // Six months on crosses into winter time, so Date resolves the same wall clock to +01:00.
  EXPECT_EQ(FormatRFC3339(summer.AddDate(0, 6, 0), false), "2026-01-01T12:00:00+01:00");
  // 2025-07-01 is a Tuesday (2 with Sunday as 0), and 31+28+31+30+31+30 = 181 days come before it,
  // so yearday is 182.
  EXPECT_EQ(summer.Fields().weekday, 2);
  EXPECT_EQ(summer.Fields().yearday, 182);
  Time t = Date(2025, 3, 1, 10, 15, 30, 999'000'000, nullptr);
  EXPECT_EQ(FormatRFC3339(t.Truncate(1s), true), "2025-03-01T10:15:30Z");
  // At 30.999s, Truncate drops the fraction while Round goes up to the next second.
  EXPECT_EQ(FormatRFC3339(t.Round(1s), true), "2025-03-01T10:15:31Z");
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  // Lookups of one zone alternating between its periods (each thread keeps the last period).
  for (int i = 0; i < 3; ++i) {
    // Each iteration switches between summer and winter periods, so the per-thread cache misses
    // every time and must still give the right answer.
    EXPECT_EQ(summer.Zone().offset, 7200);
    EXPECT_EQ(summer.AddDate(0, 6, 0).Zone().abbrev, "CET");
  }
}

TEST(Time, FormatRFC3339Extremes) {
  auto newfoundland = Location::Fixed("NST", -(3 * 3600 + 30 * 60));
  // A negative half-hour offset, and a 5ns fraction padded to nine digits.
  EXPECT_EQ(FormatRFC3339(Date(2025, 12, 31, 23, 59, 59, 5, newfoundland), true),
            "2025-12-31T23:59:59.000000005-03:30");
  // Years past 9999 take the wider path and print all five digits.
  EXPECT_EQ(FormatRFC3339(Date(10000, 1, 1, 0, 0, 0, 0, nullptr), false), "10000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Date(9999, 12, 31, 23, 59, 59, 999'999'999, nullptr), true),
            "9999-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace platform::chrono
