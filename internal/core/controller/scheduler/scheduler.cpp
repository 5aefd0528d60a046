#include "internal/core/controller/scheduler/scheduler.hpp"

namespace quotarium::scheduler {

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, const std::string& spec,
                                std::shared_ptr<const zarnlogger::Logger> log) {
  auto sched = zarnscheduler::New(
      {zarnscheduler::WithLogger(std::move(log)), zarnscheduler::WithPolling(std::chrono::seconds(1))});
  sched->AddJob("sync-all", spec, [svc] { return svc->SyncAll(platform::context::Background()); });
  return std::make_shared<Controller>(std::move(sched));
}

Error Controller::Start(const Context& ctx) { return platform::errors::Wrap("ctrl.sched.Start", sched->Start(ctx)); }

Error Controller::Stop(const Context& ctx) {
  sched->Stop(ctx);
  return {};
}

}  // namespace quotarium::scheduler
