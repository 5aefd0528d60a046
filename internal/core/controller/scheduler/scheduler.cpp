#include "internal/core/controller/scheduler/scheduler.hpp"

#include <thread>

namespace quotarium::scheduler {

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, const std::string& spec,
                                std::shared_ptr<const zarnlogger::Logger> log) {
  auto sched =
      zarnscheduler::New({zarnscheduler::WithLogger(log), zarnscheduler::WithPolling(std::chrono::seconds(1))});
  sched->AddJob("sync-all", spec, [svc] { return svc->SyncAll(platform::context::Background()); });
  if (!log) log = zarnlogger::Discard();
  return std::make_shared<Controller>(std::move(sched), std::move(svc), std::move(log));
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
    lock.unlock();
    auto pruned = svc->PruneHistory(platform::context::Background(), platform::chrono::Time::Now());
    if (!pruned) {
      log->Warn("history pruning failed", {"error", pruned.error()});
    } else if (*pruned > 0) {
      log->Info("history pruned", {"samples", *pruned});
    }
    lock.lock();
    cv_.wait_for(lock, stop, std::chrono::hours(24), [&] { return stopped_; });
  }
}

}  // namespace quotarium::scheduler
