// The periodic sync: a lifecycle worker that runs the service's SyncAll on
// the operator's cron specification, through a polling scheduler that wakes
// every second. Runs never overlap; each gets a background context, so a
// sync in progress at shutdown is neither cancelled nor awaited.
//
//   auto ctrl = scheduler::New(scheduler::AsService(svc), cfg.Scheduler.Cron, log);
//   app.AddWorker(ctrl);
#pragma once

#include <expected>
#include <memory>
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
  };
  return std::make_shared<Adapter>(std::move(s));
}

class Controller : public zarnapp::Worker {
 public:
  explicit Controller(std::unique_ptr<zarnscheduler::Scheduler> s) : sched(std::move(s)) {}
  // Blocks until the scheduler stops; "ctrl.sched.Start: %w" when it fails.
  Error Start(const Context& ctx) override;
  Error Stop(const Context& ctx) override;

  std::unique_ptr<zarnscheduler::Scheduler> sched;
};

// The job "sync-all" on `spec`; the specification is checked when Start runs.
std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, const std::string& spec,
                                std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::scheduler
