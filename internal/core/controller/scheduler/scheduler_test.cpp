/*
 * Tests the sync controller with a fake service and a manual clock. An empty spec makes Start
 * fail, while Stop before Start still succeeds. A five-minute cron spec runs the job at its
 * boundary and keeps running after a failed first run. The scheduler logs its messages in a fixed
 * order.
 */
#include "internal/core/controller/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/zarnlogger/capture.hpp"

namespace quotarium::scheduler {
namespace {

using namespace std::chrono_literals;
namespace context = platform::context;

struct FakeService : Service {
  mutable std::atomic<int> calls = 0;
  Error SyncAll(const Context& ctx) const override {
    // Scheduled runs must receive a context with no deadline.
    EXPECT_FALSE(ctx.Deadline());
    // The first call fails and every later one succeeds; the counter is atomic because the test
    // thread reads it while the scheduler thread writes it.
    return ++calls == 1 ? platform::errors::New("svc.repo.GetAll: connection refused") : Error();
  }
  std::expected<domain::QuotaData, Error> SyncProfile(const Context&, const std::string&) const override {
    return domain::QuotaData{};
  }
};

TEST(Controller, EmptySpecFailsStartAndStopBeforeStartIsFine) {
  auto ctrl = New(std::make_shared<FakeService>(), "", zarnlogger::Discard());
  EXPECT_FALSE(ctrl->Stop(context::Background()));
  EXPECT_EQ(ctrl->Start(context::Background()).Message(),
            "ctrl.sched.Start: zarnscheduler: parse spec \"\": empty spec string");
}

TEST(Controller, RunsOnTheSpecificationAndOutlivesAFailedSync) {
  auto sink = std::make_shared<zarnlogger::CaptureWriter>();
  auto log = std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  auto svc = std::make_shared<FakeService>();
  auto ctrl = New(svc, "*/5 * * * *", log);
  // Half a second before 10:05, so a single one-second advance crosses the first five-minute
  // boundary.
  auto clock = std::make_shared<platform::cron::ManualClock>(*platform::chrono::ParseRFC3339("2026-03-01T10:04:59.5Z"));
  ctrl->sched->clock = clock;
  Error result;
  std::thread t([&] { result = ctrl->Start(context::Background()); });
  // Each clock advance is made only after this call reports success, so it reaches a scheduler
  // that is waiting on the clock.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1s);  // 10:05:00.5: first run, fails
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The failed run still counts as a call.
  EXPECT_EQ(svc->calls, 1);
  clock->Advance(5min);  // the 10:05:01.5 tick, taken late: not due yet
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1s);  // 10:10:01.5
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(svc->calls, 2);
  EXPECT_FALSE(ctrl->Stop(context::Background()));
  t.join();
  // After Stop, Start returns no error even though the first sync failed.
  EXPECT_FALSE(result);
  // There are no pruning messages: FakeService keeps the default PruneHistory, which returns 0,
  // and prune logs nothing for zero.
  std::vector<std::string> want = {"job added",     "scheduler started", "polling scheduler started",
                                   "job started",   "job failed",        "job started",
                                   "job completed", "scheduler stopped"};
  EXPECT_EQ(sink->Messages(), want);
  auto records = sink->Records();
  // records[0] is "job added", carrying the job name and spec; records[4] is "job failed",
  // carrying the service's error.
  EXPECT_EQ(records[0]["job"], "sync-all");
  EXPECT_EQ(records[0]["spec"], "*/5 * * * *");
  EXPECT_EQ(records[4]["job"], "sync-all");
  EXPECT_EQ(records[4]["error"], "svc.repo.GetAll: connection refused");
}

}  // namespace
}  // namespace quotarium::scheduler
