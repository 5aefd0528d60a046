/*
 * Tests the scheduler, mostly in polling mode under a manual clock so that every run time is
 * exact. The Fixture runs Start on its own thread and steps the clock one poll interval at a time.
 * After each step it waits until the expected number of threads sleep on the clock again, which
 * means the round has ended. The last test runs cron mode on the real clock with loose bounds.
 */
#include "sdk/zarnscheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/zarnlogger/capture.hpp"

namespace zarnscheduler {
namespace {

using namespace std::chrono_literals;
namespace chrono = platform::chrono;
namespace context = platform::context;
namespace cron = platform::cron;

chrono::Time At(std::string_view rfc3339) { return *chrono::ParseRFC3339(rfc3339); }
std::string Text(const chrono::Time& t) { return chrono::FormatRFC3339(t.UTC(), true); }

// Polls the condition every 10 ms for about 5 s, for results produced on other threads.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

struct Fixture {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  Logger log = std::make_shared<zarnlogger::Log>(
      zarnlogger::New({zarnlogger::WithWriters({sink}), zarnlogger::WithLevel(zarnlogger::Level::Debug)}));
  std::shared_ptr<cron::ManualClock> clock;
  std::unique_ptr<Scheduler> s;
  std::thread runner;
  Error result;

  explicit Fixture(std::string_view start, std::vector<Option> extra = {}) {
    clock = std::make_shared<cron::ManualClock>(At(start));
    // Extra options come after the defaults, so they can override them.
    std::vector<Option> options{WithLogger(log), WithPolling(1s), WithClock(clock)};
    options.insert(options.end(), extra.begin(), extra.end());
    s = New(options);
  }
  void Start() {
    runner = std::thread([this] { result = s->Start(context::Background()); });
    // Waiting until the loop sleeps makes sure it has taken its start time and first tick before
    // the test moves the clock.
    ASSERT_TRUE(clock->WaitForSleepers(1));
  }
  // One poll interval: the loop wakes, runs its round and sleeps again.
  void Tick(int sleepers = 1) {
    // Waking the loop and waiting for it to sleep again makes the round's effects visible before
    // the test reads them.
    clock->Advance(1s);
    ASSERT_TRUE(clock->WaitForSleepers(sleepers));
  }
  ~Fixture() {
    // Stopping and then joining ends the runner even when a test returns early.
    s->Stop(context::Background());
    if (runner.joinable()) runner.join();
  }
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
};

std::string Misuse(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Scheduler, MisuseAndRestart) {
  Fixture f("2026-03-01T10:00:00Z");
  Job nop = [] { return Error(); };
  EXPECT_EQ(Misuse([&] { f.s->AddIntervalJob("x", 0s, nop); }),
            "zarnscheduler: AddIntervalJob(\"x\"): interval must be positive, got 0s");
  EXPECT_EQ(Misuse([&] { f.s->AddFixedDelayJob("x", -1500ms, nop); }),
            "zarnscheduler: AddFixedDelayJob(\"x\"): interval must be positive, got -1.5s");
  f.s->Stop(context::Background());  // before Start: nothing happens
  f.s->Stop(context::Background());
  f.Start();
  EXPECT_EQ(Misuse([&] { f.s->AddFixedDelayJob("x", 1s, nop); }),
            "zarnscheduler: AddJob(\"x\"): jobs cannot be added after Start");
  EXPECT_EQ(Misuse([&] { f.s->AddJob("y", "@daily", nop); }),
            "zarnscheduler: AddJob(\"y\"): jobs cannot be added after Start");
  f.s->Stop(context::Background());
  f.runner.join();
  EXPECT_FALSE(f.result);
  // The scheduler stays started after a clean stop, so it cannot be restarted.
  EXPECT_EQ(f.s->Start(context::Background()).Message(), "scheduler already started");
  EXPECT_EQ(f.sink->Messages(),
            (std::vector<std::string>{"scheduler started", "polling scheduler started", "scheduler stopped"}));
  EXPECT_EQ(f.Records("polling scheduler started")[0]["poll_interval"],
            1000000000);  // durations are logged in nanoseconds

  EXPECT_EQ(New({WithPolling(0s)})->pollInterval, 1s);

  // A specification that does not parse fails Start; the scheduler stays started.
  for (bool polling : {true, false}) {
    auto bad = New(polling ? std::vector<Option>{WithPolling(1s)} : std::vector<Option>{});
    bad->AddJob("bad", "", nop);
    // Polling mode fails while resolving schedules and cron mode when the engine adds the job, so
    // the messages carry different prefixes.
    EXPECT_EQ(bad->Start(context::Background()).Message(),
              polling ? "zarnscheduler: parse spec \"\": empty spec string" : "s.cron.AddFunc: empty spec string");
    EXPECT_EQ(bad->Start(context::Background()).Message(), "scheduler already started");
  }
}

TEST(Scheduler, PollingRunsFixedDelayAfterTheRunEndedAndSurvivesFailures) {
  Fixture f("2026-03-01T10:00:00.250Z");
  std::vector<std::string> runs;
  f.s->AddFixedDelayJob("fd", 1500ms, [&] {
    runs.push_back(Text(f.clock->Now()));
    return Error();
  });
  // The throwing job is due on every tick, so it is logged as a panic five times, and the loop
  // carries on.
  f.s->AddIntervalJob("boom", 1s, []() -> Error { throw std::runtime_error("boom"); });
  f.s->AddJob("failing", "@every 2s", [] { return platform::errors::New("provider down"); });
  f.Start();
  for (int i = 0; i < 5; ++i) f.Tick();
  // First due at the start with its fraction dropped plus 1 s, then 1.5 s after each run.
  EXPECT_EQ(runs, (std::vector<std::string>{"2026-03-01T10:00:01.25Z", "2026-03-01T10:00:03.25Z",
                                            "2026-03-01T10:00:05.25Z"}));
  auto panics = f.Records("job panicked");
  ASSERT_EQ(panics.size(), 5u);
  EXPECT_EQ(panics[0]["job"], "boom");
  EXPECT_EQ(panics[0]["panic"], "boom");
  EXPECT_EQ(panics[0]["level"], "WARN");
  auto failed = f.Records("job failed");
  ASSERT_EQ(failed.size(), 2u);  // at 02.25 and 04.25
  EXPECT_EQ(failed[1]["job"], "failing");
  EXPECT_EQ(failed[1]["error"], "provider down");
  // The manual clock does not move during a run, so a quick run takes 0.
  EXPECT_EQ(f.Records("job completed")[0]["duration"], 0);
}

TEST(Scheduler, PollingRoundsNeverOverlapAndSlowJobsDelayTheRest) {
  Fixture f("2026-03-01T10:00:00Z");
  std::vector<std::string> later;
  int slowRuns = 0;
  f.s->AddIntervalJob("slow", 1s, [&] {
    // The body moves the clock itself, so the round ends 2.5 s after it began.
    if (slowRuns++ == 0) f.clock->Advance(2500ms);  // the first run takes 2.5 s
    return Error();
  });
  f.s->AddIntervalJob("later", 1s, [&] {
    later.push_back(Text(f.clock->Now()));
    return Error();
  });
  f.Start();
  f.clock->Advance(1s);  // 01.0: slow runs to 03.5, then later; the 02.0 tick comes at once, 03.0 is dropped
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.Tick();  // 04.5: the 04.0 tick
  // The 01.0 round and the immediate 02.0 round both run later at 03.5, and the 04.0 round runs it
  // at 04.5; slow runs in all three rounds.
  EXPECT_EQ(later,
            (std::vector<std::string>{"2026-03-01T10:00:03.5Z", "2026-03-01T10:00:03.5Z", "2026-03-01T10:00:04.5Z"}));
  EXPECT_EQ(slowRuns, 3);
  // Durations are logged in nanoseconds, so 2.5 s is 2500000000.
  EXPECT_EQ(f.Records("job completed")[0]["duration"], 2500000000);
}

TEST(Scheduler, TimedOutRunFailsAndItsBodyRunsOn) {
  Fixture f("2026-03-01T10:00:00Z", {WithTimeout(1s)});
  std::atomic<bool> bodyEnded = false;
  f.s->AddJob("long", "@every 1h", [&]() -> Error {
    // The body sleeps on the same manual clock, which makes it a second sleeper.
    f.clock->SleepUntil(context::Background(), f.clock->Now().Add(3s));
    bodyEnded = true;
    throw std::runtime_error("late failure");
  });
  f.Start();
  f.clock->Advance(1h);  // the tick taken at 11:00 is the 10:00:01 one; the job is due at the next
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(1s);  // the loop waits on the time-out, the body on its 3 s
  ASSERT_TRUE(f.clock->WaitForSleepers(2));
  f.Tick(2);  // time-out: the loop sleeps again, the body still sleeps
  auto failed = f.Records("job failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "job timed out after 1s");
  // The run's duration equals the time-out, since the clock moved exactly 1 s while the loop
  // waited.
  EXPECT_EQ(failed[0]["duration"], 1000000000);
  EXPECT_FALSE(bodyEnded);
  // Reaching 11:00:04 wakes the body, which throws after being abandoned; its own thread logs the
  // panic, so the test waits for it.
  f.clock->Advance(2s);
  EXPECT_TRUE(Eventually([&] { return f.Records("job panicked").size() == 1; }));
  EXPECT_EQ(f.Records("job panicked")[0]["panic"], "late failure");
}

TEST(Scheduler, CronModeInRealTime) {
  // Cron mode on the real clock; WithSeconds allows the six-field spec used below.
  auto s = New({WithSeconds()});
  std::atomic<int> every = 0, rate = 0, delayed = 0;
  s->AddJob("every-second", "* * * * * *", [&] { return ++every, Error(); });
  s->AddIntervalJob("rate", 1500ms, [&] { return ++rate, Error(); });
  s->AddFixedDelayJob("delay", 200ms, [&] { return ++delayed, Error(); });
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Error result;
  std::thread t([&] { result = s->Start(ctx); });
  std::this_thread::sleep_for(2300ms);
  cancel();  // the caller's context ending stops it as Stop would
  t.join();
  EXPECT_FALSE(result);
  // Loose bounds for 2.3 s of real time: the per-second job fires at least twice, the 1.5 s rate
  // job one to three times, and the 200 ms fixed-delay job at least five times.
  EXPECT_GE(every, 2);
  EXPECT_GE(rate, 1);
  EXPECT_LE(rate, 3);
  EXPECT_GE(delayed, 5);
  // Start has returned, so no further runs may happen.
  int afterStop = every;
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(every, afterStop);
}

}  // namespace
}  // namespace zarnscheduler
