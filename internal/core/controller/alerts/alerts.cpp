#include "internal/core/controller/alerts/alerts.hpp"

#include <algorithm>

namespace quotarium::alerts {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Wakeup::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mu_);
  bool woken = cv_.wait_until(lock, until, [&] { return notified_; });
  notified_ = false;
  return woken;
}

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, std::shared_ptr<Wakeup> wake,
                                std::shared_ptr<const zarnlogger::Logger> log) {
  if (!log) log = zarnlogger::Discard();
  return std::make_shared<Controller>(std::move(svc), std::move(wake), std::move(log));
}

Error Controller::Start(const Context& parent) {
  auto [ctx, cancel] = platform::context::WithCancel(parent);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    cancel_ = cancel;
  }
  auto stopped = [&] {
    std::lock_guard lock(mu_);
    return stopped_;
  };
  while (!stopped()) {
    auto sent = svc->DeliverNextAlert(ctx);
    if (sent && *sent) continue;
    std::chrono::nanoseconds wait = 30s;
    if (!sent) {
      if (!stopped()) log->Error("alert delivery", {"error", sent.error()});
      wait = 5s;
    } else if (auto next = svc->NextAlertDue(ctx); next && !next->IsZero()) {
      // Due already but not ours to take (another instance holds it): look again shortly.
      auto left = next->ToTime().Sub(zarntypes::Time::Now().ToTime());
      wait = std::clamp<std::chrono::nanoseconds>(left, 100ms, 30s);
    }
    if (!stopped()) (void)wake->WaitUntil(Clock::now() + wait);
  }
  return {};
}

Error Controller::Stop(const Context&) {
  platform::context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  wake->Notify();
  return {};
}

}  // namespace quotarium::alerts
