/*
 * Exercises the schedule parser, Next on many schedules, and the engine driven by a manual clock.
 * Parser cases pin each error message exactly and check a few accepted forms. Schedule cases trace
 * Next from fixed moments, including zones and a daylight-saving gap. The engine case checks that
 * advancing the clock starts due runs, that a large jump runs an entry once, and that Stop's
 * context ends only after a blocked run is released.
 */
#include "platform/cron/cron.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace platform::cron {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so every literal in the cases must be well-formed RFC
// 3339.
chrono::Time At(std::string_view rfc3339) { return *chrono::ParseRFC3339(rfc3339); }

// Polls every 10 ms up to 500 times, about five seconds, then checks once more so a condition met
// during the last sleep still passes.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(Parser, EveryMessage) {
  struct Case {
    std::string spec;
    std::string message;
    bool seconds = false;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"TZ=Mars/Base * * * * *", "provided bad location Mars/Base: unknown time zone Mars/Base"},
      {"CRON_TZ=UTC", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 * * * *", "expected exactly 6 fields, found 5: [0 * * * *]", true},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-2 * * * *", "beginning of range (5) beyond end of range (2): 5-2"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"*/-1 * * * *", "negative number (-1) not allowed: -1"},
      {"* * * foo *", "failed to parse int from foo: strconv.Atoi: parsing \"foo\": invalid syntax"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every x", "failed to parse duration @every x: time: invalid duration \"x\""},
  };
  for (const auto& c : cases) {
    auto s = Parser{.seconds = c.seconds}.Parse(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_EQ(s.error().Message(), c.message) << c.spec;
  }
  // These must parse: names in mixed case, "?" in both day fields, a list mixing values with a
  // stepped range, and a zone prefix before a descriptor.
  for (auto ok : {"0 0 * JaN-mAR SuN,sat", "? * * * ?", "1,2,5-9/2 * * * *", "TZ=Europe/Berlin @daily"}) {
    EXPECT_TRUE(Parser{}.Parse(ok)) << ok;
  }
}

TEST(Schedule, NextMoments) {
  struct Case {
    std::string spec, from, next;  // next "" = never
    bool seconds = false;
  };
  // From exactly 10:00:00, "0 10" gives the next day because Next starts a second later. "0 0 13 *
  // FRI" gives Friday 2 January because two restricted day fields match on either. "@every 500ms"
  // is raised to 1 s. In New York the hour after 01 on 8 March is 03, so 02:30 first comes on the
  // 9th.
  const Case cases[] = {
      {"*/15 * * * *", "2026-03-01T10:07:30Z", "2026-03-01T10:15:00Z"},
      {"0 10 * * *", "2026-03-01T10:00:00Z", "2026-03-02T10:00:00Z"},  // strictly after
      {"0 9-17/4 * * mon-fri", "2026-03-07T12:00:00Z", "2026-03-09T09:00:00Z"},
      {"0 9-17/4 * * mon-fri", "2026-03-09T13:00:00Z", "2026-03-09T17:00:00Z"},
      {"30 2 1 JAN *", "2026-06-01T00:00:00Z", "2027-01-01T02:30:00Z"},
      {"0 0 13 * FRI", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},  // either day rule
      {"0 0 13 * *", "2026-01-01T00:00:00Z", "2026-01-13T00:00:00Z"},
      {"0 0 ? * 5", "2026-01-03T00:00:00Z", "2026-01-09T00:00:00Z"},
      {"10/20 * * * * *", "2026-01-01T00:00:31Z", "2026-01-01T00:00:50Z", true},
      {"0 0 30 2 *", "2026-01-01T00:00:00Z", ""},
      {"@every 90s", "2026-03-01T10:00:00.7Z", "2026-03-01T10:01:30Z"},
      {"@every 500ms", "2026-03-01T10:00:00.7Z", "2026-03-01T10:00:01Z"},
      {"@every 1.5s", "2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z"},
      {"@daily", "2026-03-01T10:00:00Z", "2026-03-02T00:00:00Z"},
      {"@weekly", "2026-03-04T10:00:00Z", "2026-03-08T00:00:00Z"},
      {"@monthly", "2026-03-04T10:00:00Z", "2026-04-01T00:00:00Z"},
      {"@annually", "2026-03-04T10:00:00Z", "2027-01-01T00:00:00Z"},
      {"@hourly", "2026-03-04T10:59:59.5Z", "2026-03-04T11:00:00Z"},
      // Evaluated in the zone of the moment asked about.
      {"0 9 * * *", "2026-03-01T08:30:00+01:00", "2026-03-01T09:00:00+01:00"},
      // New York skips 02:00-03:00 on 8 March 2026: that day has no 02:30.
      {"TZ=America/New_York 30 2 * * *", "2026-03-08T05:00:00Z", "2026-03-09T06:30:00Z"},
      {"CRON_TZ=America/New_York 0 12 * * *", "2026-03-07T18:00:00Z", "2026-03-08T16:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = Parser{.seconds = c.seconds}.Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().Message();
    auto next = (*s)->Next(At(c.from));
    if (c.next.empty()) {
      // An impossible date such as 30 February yields the zero Time.
      EXPECT_TRUE(next.IsZero()) << c.spec << " -> " << chrono::FormatRFC3339(next, true);
    } else {
      EXPECT_TRUE(next.Equal(At(c.next)))
          << c.spec << " from " << c.from << " -> " << chrono::FormatRFC3339(next, true);
    }
  }
}

TEST(Cron, RunsDueEntriesAndStopWaitsForRuns) {
  auto clock = std::make_shared<ManualClock>(At("2026-03-01T10:00:00Z"));
  Cron c({.clock = clock});
  std::atomic<int> fast = 0;
  std::latch slowStarted(1), release(1);
  c.Schedule(Every(2s), [&] { ++fast; });
  // The trailing blank is dropped by field splitting, so this still counts as five fields.
  ASSERT_TRUE(c.AddFunc("*/5 * * * * ", [&] {
    slowStarted.count_down();
    release.wait();
  }));
  EXPECT_EQ(c.Entries().size(), 2u);
  c.Start();
  // Each Advance is made only after WaitForSleepers(1) succeeds, so the jump reaches a loop that
  // is waiting on the clock.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(2s);
  EXPECT_TRUE(Eventually([&] { return fast == 1; }));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(5min);  // both due; the every-2s entry runs once, not 150 times
  slowStarted.wait();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The slow run is still blocked on release, so the context from Stop must not be done yet.
  auto done = c.Stop();
  EXPECT_FALSE(done.Done());
  release.count_down();
  done.Wait();
  EXPECT_TRUE(Eventually([&] { return fast == 2; }));
  // Sleeping 50 ms and checking again shows that no run starts after Stop.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fast, 2);
}

}  // namespace
}  // namespace platform::cron
