/*
 * Tests zarntypes::UUID and zarntypes::Time through their public functions. They pin the exact
 * error texts, including the prefix each layer adds, and the empty forms (empty string, JSON null,
 * SQL NULL) of nil and zero values. They also cover the accepted UUID spellings and the version 7
 * layout from NewUUID. For Time they check whole-second RFC 3339 output, calendar read-outs,
 * format layouts, zone periods and the 17-byte binary form. Any change to a message or form in the
 * library needs the matching expectation changed here.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sdk/zarntypes/time.hpp"
#include "sdk/zarntypes/uuid.hpp"

namespace zarntypes {
namespace {

namespace sql = platform::sql;
// A version 7 value, used as the lowercase canonical form in the text, SQL and JSON checks.
constexpr const char* kV7 = "0190f2c4-8a1b-7c3d-9e4f-0123456789ab";
// A version 4 value: it parses as text but must be refused for its version.
constexpr const char* kV4 = "f47ac10b-58cc-4372-a567-0e02b2c3d479";

TEST(UUID, NewIsVersion7AndStrictlyIncreasing) {
  std::vector<UUID> ids;
  // The ordering depends on NewUUID raising each stamp above the last one, not on the clock
  // advancing.
  for (int i = 0; i < 2000; ++i) ids.push_back(NewUUID());  // many share a millisecond
  for (size_t i = 1; i < ids.size(); ++i) {
    // The first 8 bytes hold the milliseconds, the version nibble and the 12-bit sub-millisecond
    // part, so this compares the stamps and leaves out the random tail.
    ASSERT_LT(ids[i - 1].Bytes().substr(0, 8), ids[i].Bytes().substr(0, 8)) << i;
  }
  EXPECT_EQ(ids[0].Version(), 7);
  EXPECT_EQ(ids[0].Variant(), "RFC4122");
  // An empty Error converts to false, so this asserts that the version check passes.
  EXPECT_FALSE(ids[0].ValidateVersion());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Time() adds the 1582-epoch offset in 100-ns units; subtracting it and dividing by 10000 gives
  // Unix milliseconds, which must lie within 5 seconds of now.
  EXPECT_NEAR(static_cast<double>((ids[0].Time() - 122192928000000000LL) / 10000), static_cast<double>(ms), 5000);
}

TEST(UUID, TextFormsAndFailures) {
  auto canonical = UUIDFromString(kV7);
  ASSERT_TRUE(canonical.has_value());
  std::string upper = "0190F2C4-8A1B-7C3D-9E4F-0123456789AB";
  // The upper-case, braced, URN and dashless spellings must each print back as the lowercase
  // canonical text.
  for (std::string form :
       {upper, "{" + upper + "}", "URN:UUID:" + std::string(kV7), std::string("0190f2c48a1b7c3d9e4f0123456789ab")}) {
    SCOPED_TRACE(form);
    auto u = UUIDFromString(form);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), kV7);
  }
  // Parse failures carry the "uuid.Parse: " prefix, while a wrong version returns ErrUUIDVersion
  // unwrapped, so that message has no prefix.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"abc", "uuid.Parse: invalid UUID length: 3"},
      {"", "uuid.Parse: invalid UUID length: 0"},
      {"urx:uuid:0190f2c4-8a1b-7c3d-9e4f-0123456789ab", "uuid.Parse: invalid urn prefix: \"urx:uuid:\""},
      {"0190f2c4-8a1b-7c3d-9e4f_0123456789ab", "uuid.Parse: invalid UUID format"},
      {"0190f2c4-8a1b-7c3d-9e4f-0123456789ag", "uuid.Parse: invalid UUID format"},
      {kV4, "incorrect UUID version, expected 7"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.in);
    auto u = UUIDFromString(b.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), b.want);
  }
  EXPECT_TRUE(platform::errors::Is(UUIDFromString(kV4).error(), ErrUUIDVersion()));
  // URN does not special-case nil, unlike String, so it prints all zeros.
  EXPECT_EQ(UUID().URN(), "urn:uuid:00000000-0000-0000-0000-000000000000");
}

TEST(UUID, NilAndSqlAndJsonForms) {
  UUID nil;
  // A nil UUID prints as an empty string, yet MarshalBinary still gives 16 zero bytes.
  EXPECT_EQ(nil.String(), "");
  EXPECT_EQ(nil.MarshalJSON().value(), "null");
  EXPECT_TRUE(sql::IsNull(nil.Value()));
  EXPECT_EQ(nil.MarshalBinary().size(), 16u);

  UUID u = *UUIDFromString(kV7);
  // SQL receives the canonical text, not the raw bytes.
  EXPECT_EQ(std::get<std::string>(u.Value()), kV7);
  EXPECT_EQ(u.MarshalJSON().value(), std::string("\"") + kV7 + "\"");

  UUID back;
  EXPECT_FALSE(back.Scan(sql::Value(std::string(kV7))));
  EXPECT_EQ(back, u);
  EXPECT_FALSE(back.Scan(sql::Null{}));
  EXPECT_TRUE(back.IsNil());
  EXPECT_FALSE(back.Scan(sql::Bytes{u.Bytes()}));
  EXPECT_EQ(back, u);
  // Text delivered as bytes is taken as 16 raw bytes and so refused.
  EXPECT_EQ(back.Scan(sql::Bytes{kV7}).Message(), "UUIDFromBytes: uuid.FromBytes: invalid UUID (got 36 bytes)");
  EXPECT_EQ(back.Scan(sql::Value(int64_t{1})).Message(), "cannot scan int64 into UUID");

  EXPECT_FALSE(back.UnmarshalJSON("null"));
  EXPECT_TRUE(back.IsNil());
  // A quoted empty string is parsed as a UUID and fails, unlike the bare null above and the empty
  // text below.
  EXPECT_EQ(back.UnmarshalJSON("\"\"").Message(), "UUIDFromString: uuid.Parse: invalid UUID length: 0");
  EXPECT_FALSE(back.UnmarshalText(""));
  EXPECT_FALSE(back.UnmarshalJSON(std::string("\"") + kV7 + "\""));
  EXPECT_EQ(back, u);
  EXPECT_TRUE(back.UnmarshalJSON("12").Message().starts_with("zarnjson.Unmarshal: "));
  // UnmarshalBinary adds no prefix to its length message.
  EXPECT_EQ(UUID().UnmarshalBinary("short").Message(), "invalid UUID (got 5 bytes)");
}

TEST(Time, ZeroMapsToEmptyForms) {
  Time zero;
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.ToRFC3339(), "");
  EXPECT_EQ(zero.MarshalJSON().value(), "null");
  EXPECT_TRUE(sql::IsNull(zero.Value()));
  Time t = Time::Now();
  // Scanning NULL clears a non-zero value back to zero.
  EXPECT_FALSE(t.Scan(sql::Null{}));
  EXPECT_TRUE(t.IsZero());
  EXPECT_FALSE(t.UnmarshalText(""));
  EXPECT_FALSE(t.UnmarshalJSON("null"));
  EXPECT_TRUE(t.IsZero());
}

TEST(Time, WholeSecondsAndZones) {
  // The .999 fraction is dropped from the RFC 3339 and JSON output but kept by String(), as the
  // last check in this test shows.
  auto parsed = ParseRFC3339Time("2025-03-01T10:15:30.999Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ToRFC3339(), "2025-03-01T10:15:30Z");
  EXPECT_EQ(parsed->MarshalJSON().value(), "\"2025-03-01T10:15:30Z\"");
  Time back;
  EXPECT_FALSE(back.UnmarshalJSON(parsed->MarshalJSON().value()));
  EXPECT_EQ(back.Nanosecond(), 0);
  Time offset(parsed->In(platform::chrono::Location::Fixed("X", 3 * 3600)));
  EXPECT_EQ(offset.ToRFC3339(), "2025-03-01T13:15:30+03:00");
  Time zeroOffset(parsed->In(platform::chrono::Location::Fixed("GMT", 0)));
  // A zero offset prints as Z, whatever the zone's name.
  EXPECT_EQ(zeroOffset.ToRFC3339(), "2025-03-01T10:15:30Z");
  EXPECT_EQ(offset.String(), "2025-03-01 13:15:30.999 +0300 X");
}

TEST(Time, ScanAndParseFailures) {
  Time t;
  // A plain time value is the one SQL type that Scan accepts.
  auto plain = platform::chrono::Time::Unix(1'700'000'000, 0);
  EXPECT_FALSE(t.Scan(sql::Value(plain)));
  EXPECT_TRUE(t.Equal(Time(plain)));
  EXPECT_EQ(t.Scan(sql::Value(std::string("2025-03-01T10:15:30Z"))).Message(), "cannot scan string into Time");
  Error err = t.UnmarshalJSON("\"yesterday\"");
  // A bad date inside valid JSON fails at the parse step and, as checked next, leaves t zero.
  EXPECT_TRUE(err.Message().starts_with("ParseRFC3339Time: time.Parse: ")) << err.Message();
  EXPECT_TRUE(t.IsZero());
  EXPECT_TRUE(t.UnmarshalJSON("{").Message().starts_with("zarnjson.Unmarshal: "));
}

TEST(Time, CalendarReadOutsLayoutsAndZonePeriods) {
  using platform::chrono::Location;
  auto at = [](const char* text) { return Time(*platform::chrono::ParseRFC3339(text)); };
  struct WeekCase {
    const char* time;
    int year, week;
  };
  // ISO weeks start on Monday and belong to the year that holds their Thursday, so days in early
  // January or late December can count in the neighbouring year.
  for (const auto& c : std::vector<WeekCase>{{"2021-01-03T12:00:00Z", 2020, 53},  // a Sunday in last year's week
                                             {"2021-01-04T00:00:00Z", 2021, 1},
                                             {"2024-12-30T00:00:00Z", 2025, 1},  // a Monday in next year's week
                                             {"2026-12-31T23:59:59Z", 2026, 53},
                                             {"2025-06-15T08:00:00+02:00", 2025, 24}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(at(c.time).ISOWeek().year, c.year);
    EXPECT_EQ(at(c.time).ISOWeek().week, c.week);
  }
  Time t = at("2025-03-09T07:05:04.123456789-08:00");
  auto clock = t.Clock();
  // Packs hour, minute and second as HHMMSS: 7, 5 and 4 give 70504.
  EXPECT_EQ(clock.hour * 10000 + clock.minute * 100 + clock.second, 70504);

  struct LayoutCase {
    const char* layout;
    const char* want;
  };
  // %N prints nine fraction digits and %3N or %6N cut them to 123 or 123456; the unknown %q and a
  // lone trailing % come out literally, and %% gives one %.
  for (const auto& c : std::vector<LayoutCase>{
           {"%Y-%m-%d %H:%M:%S", "2025-03-09 07:05:04"},
           {"%F %T.%N %z %:z", "2025-03-09 07:05:04.123456789 -0800 -08:00"},
           {"%a %A %b %B %e %j", "Sun Sunday Mar March  9 068"},
           {"%I:%M %p, %y, %3N %6N", "07:05 AM, 25, 123 123456"},
           {"%G-W%V-%u %s", "2025-W10-7 1741532704"},
           {"100%% %q %", "100% %q %"},
       }) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(t.Format(c.layout), c.want);
  }
  std::string appended = "at ";
  t.AppendFormat(appended, "%H:%M");
  EXPECT_EQ(appended, "at 07:05");

  // A named zone's period: Berlin's summer time of 2025, from 30 March to 26 October, 01:00 UTC each.
  auto berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  Time summer(at("2025-07-01T12:00:00Z").In(*berlin));
  // The end bound is the first instant of the next period, so it prints with the winter offset.
  auto [begin, end] = summer.ZoneBounds();
  EXPECT_EQ(platform::chrono::FormatRFC3339(begin, false), "2025-03-30T03:00:00+02:00");
  EXPECT_EQ(platform::chrono::FormatRFC3339(end, false), "2025-10-26T02:00:00+01:00");
  EXPECT_TRUE(summer.IsDST());
  EXPECT_EQ(summer.Format("%Z"), "CEST");
  // UTC and fixed zones have no bounds.
  auto [utcBegin, utcEnd] = at("2025-07-01T12:00:00Z").ZoneBounds();
  EXPECT_TRUE(utcBegin.IsZero() && utcEnd.IsZero());
  auto [fixedBegin, fixedEnd] = t.ZoneBounds();
  EXPECT_TRUE(fixedBegin.IsZero() && fixedEnd.IsZero());
}

TEST(Time, BinaryFormRoundTripsInstantAndOffset) {
  using platform::chrono::Location;
  auto berlin = *Location::Load("Europe/Berlin");
  std::vector<platform::chrono::Time> cases = {
      platform::chrono::Time(),                                                        // zero
      platform::chrono::Time::Unix(1'741'532'704, 123456789),                          // UTC
      platform::chrono::Time::Unix(-5, 999'999'999, Location::Fixed("X", -8 * 3600)),  // before 1970
      platform::chrono::Time::Unix(1'751'371'200, 1, berlin),                          // a named zone: its offset
  };
  for (const auto& plain : cases) {
    Time t(plain);
    SCOPED_TRACE(t.String());
    std::string bin = t.MarshalBinary();
    // Every case, the zero time included, encodes to 17 bytes.
    EXPECT_EQ(bin.size(), 17u);
    Time back;
    EXPECT_FALSE(back.UnmarshalBinary(bin));
    EXPECT_TRUE(back.Equal(t));
    EXPECT_EQ(back.Zone().offset, t.Zone().offset);
    EXPECT_EQ(back.ToRFC3339(), t.ToRFC3339());
  }
  // Pins the exact encoding of the Unix epoch, so any layout change is caught.
  EXPECT_EQ(Time(platform::chrono::Time::Unix(0, 0)).MarshalBinary(),
            std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0\x80\0\0\0", 17));

  struct Bad {
    std::string data;
    const char* want;
  };
  // A valid encoding that each case below corrupts in one part.
  std::string good = Time(platform::chrono::Time::Unix(1, 0)).MarshalBinary();
  for (const auto& c : std::vector<Bad>{
           {"", "Time.UnmarshalBinary: no data"},
           {std::string("\x02") + good.substr(1), "Time.UnmarshalBinary: unsupported version"},
           {good.substr(0, 16), "Time.UnmarshalBinary: invalid length"},
           {good + "x", "Time.UnmarshalBinary: invalid length"},
           {good.substr(0, 9) + "\xff\xff\xff\xff" + good.substr(13), "Time.UnmarshalBinary: invalid nanoseconds"},
           {good.substr(0, 13) + std::string("\0\x01\x51\x80", 4), "Time.UnmarshalBinary: invalid zone offset"}}) {
    // Starting from a non-zero value shows that a failed decode changes nothing.
    Time t(platform::chrono::Time::Unix(7, 0));
    EXPECT_EQ(t.UnmarshalBinary(c.data).Message(), c.want);
    EXPECT_EQ(t.Unix(), 7);  // unchanged on failure
  }
}

}  // namespace
}  // namespace zarntypes
