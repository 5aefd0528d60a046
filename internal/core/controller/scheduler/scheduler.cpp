/*
 * Builds and runs the periodic sync. New registers one polling-scheduler job that calls the
 * service's SyncScheduled with the tick TickOf derives from the spec. While the scheduler runs,
 * Start keeps a second thread calling PruneHistory at once and then every 24 hours. Stop sets
 * stopped_ under mu_ and signals cv_, then stops the scheduler. When the scheduler returns, Start
 * requests the pruner's stop and joins it.
 */
#include "internal/core/controller/scheduler/scheduler.hpp"

#include <thread>

#include "platform/cron/schedule.hpp"

namespace quotarium::scheduler {

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, const std::string& spec,
                                std::shared_ptr<const zarnlogger::Logger> log) {
  auto sched =
      zarnscheduler::New({zarnscheduler::WithLogger(log), zarnscheduler::WithPolling(std::chrono::seconds(1))});
  // The job holds svc and spec by value, so it keeps the service alive and works out the tick from
  // the time of each run.
  sched->AddJob("sync-all", spec, [svc, spec] {
    return svc->SyncScheduled(platform::context::Background(), TickOf(spec, platform::chrono::Time::Now()));
  });
  // Only the controller's logger falls back to the discard logger; the scheduler was already given
  // log exactly as passed.
  if (!log) log = zarnlogger::Discard();
  return std::make_shared<Controller>(std::move(sched), std::move(svc), std::move(log));
}

platform::chrono::Time TickOf(const std::string& spec, const platform::chrono::Time& now) {
  using namespace std::chrono_literals;
  auto whole = platform::chrono::Time::Unix(now.Unix(), 0);
  auto schedule = platform::cron::Parser{}.Parse(spec);
  if (!schedule) return whole;
  if (auto every = std::dynamic_pointer_cast<const platform::cron::ConstantDelaySchedule>(*schedule)) {
    // A delay under one second gives a step of 1, so the modulo below never divides by zero.
    int64_t step = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(every->delay).count());
    // The double modulo keeps the remainder non-negative before the epoch. With a step of 300 and
    // now at Unix 1000: (100 + 300) % 300 = 100, which gives 900.
    return platform::chrono::Time::Unix(now.Unix() - ((now.Unix() % step) + step) % step, 0);
  }
  // The polling runs a job within about a second of its instant: look back a little.
  platform::chrono::Time tick = (*schedule)->Next(now.Add(-90s));
  // No instant of the schedule falls in the 90 s before now, so now's whole second is the tick.
  if (tick.After(now)) return whole;
  // Moves forward to the latest instant of the schedule not after now.
  for (auto next = (*schedule)->Next(tick); !next.After(now); next = (*schedule)->Next(tick)) tick = next;
  return tick;
}

Error Controller::Start(const Context& ctx) {
  std::jthread pruner;
  if (svc) pruner = std::jthread([this](std::stop_token stop) { prune(stop); });
  Error err = platform::errors::Wrap("ctrl.sched.Start", sched->Start(ctx));
  pruner.request_stop();
  cv_.notify_all();
  return err;  // the pruner is joined here
}

Error Controller::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  sched->Stop(ctx);
  return {};
}

void Controller::prune(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !stopped_) {
    // The lock is released while PruneHistory runs, so Stop can set stopped_ during a prune.
    lock.unlock();
    auto pruned = svc->PruneHistory(platform::context::Background(), platform::chrono::Time::Now());
    if (!pruned) {
      log->Warn("history pruning failed", {"error", pruned.error()});
    } else if (*pruned > 0) {
      log->Info("history pruned", {"samples", *pruned});
    }
    lock.lock();
    // Wakes after 24 hours, or earlier when Stop sets stopped_ or Start requests the thread's stop
    // through its token.
    cv_.wait_for(lock, stop, std::chrono::hours(24), [&] { return stopped_; });
  }
}

}  // namespace quotarium::scheduler
