// The periodic sync: a lifecycle worker that runs the service's SyncAll on
// the operator's cron specification, through a polling scheduler that wakes
// every second. Runs never overlap; each gets a background context, so a
// sync in progress at shutdown is neither cancelled nor awaited.
//
//   auto ctrl = scheduler::New(scheduler::AsService(svc), cfg.Scheduler.Cron, log);
//   app.AddWorker(ctrl);
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/core/domain/domain.hpp"
#include "sdk/zarnapp/app.hpp"
#include "sdk/zarnscheduler/scheduler.hpp"

namespace quotarium::scheduler {

using platform::context::Context;
using platform::errors::Error;

// What the controller needs of the service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error SyncAll(const Context& ctx) const = 0;
  virtual std::expected<domain::QuotaData, Error> SyncProfile(const Context& ctx, const std::string& name) const = 0;
  // A scheduled tick (claimed among instances); by default SyncAll.
  virtual Error SyncScheduled(const Context& ctx, const platform::chrono::Time&) const { return SyncAll(ctx); }
  // Removes spend samples past their retention; how many went. None by default.
  virtual std::expected<int64_t, Error> PruneHistory(const Context&, const platform::chrono::Time&) const { return 0; }
};

// Any type with those two operations, seen as a Service.
template <class S>
std::shared_ptr<const Service> AsService(std::shared_ptr<const S> s) {
  struct Adapter : Service {
    std::shared_ptr<const S> s;
    explicit Adapter(std::shared_ptr<const S> p) : s(std::move(p)) {}
    Error SyncAll(const Context& ctx) const override { return s->SyncAll(ctx); }
    std::expected<domain::QuotaData, Error> SyncProfile(const Context& ctx, const std::string& name) const override {
      return s->SyncProfile(ctx, name);
    }
    Error SyncScheduled(const Context& ctx, const platform::chrono::Time& tick) const override {
      return s->SyncScheduled(ctx, tick);
    }
    std::expected<int64_t, Error> PruneHistory(const Context& ctx, const platform::chrono::Time& now) const override {
      return s->PruneHistory(ctx, now);
    }
  };
  return std::make_shared<Adapter>(std::move(s));
}

class Controller : public zarnapp::Worker {
 public:
  explicit Controller(std::unique_ptr<zarnscheduler::Scheduler> s, std::shared_ptr<const Service> svc = nullptr,
                      std::shared_ptr<const zarnlogger::Logger> log = nullptr)
      : sched(std::move(s)), svc(std::move(svc)), log(std::move(log)) {}
  // Blocks until the scheduler stops; "ctrl.sched.Start: %w" when it fails.
  // Beside it, on a thread of its own so that it never holds up a sync,
  // old spend samples are pruned at start and then once a day.
  Error Start(const Context& ctx) override;
  Error Stop(const Context& ctx) override;

  std::unique_ptr<zarnscheduler::Scheduler> sched;
  std::shared_ptr<const Service> svc;
  std::shared_ptr<const zarnlogger::Logger> log;

 private:
  void prune(std::stop_token stop);
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
};

// The instant of the tick of `spec` that a run at `now` belongs to: for
// "@every" schedules `now` rounded down to a multiple of the interval since
// the Unix epoch (instances started at different times agree), else the
// latest instant of the schedule not after `now`. Instances use it to claim
// a tick once in all.
platform::chrono::Time TickOf(const std::string& spec, const platform::chrono::Time& now);

// The job "sync-all" on `spec`; the specification is checked when Start runs.
std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, const std::string& spec,
                                std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::scheduler
