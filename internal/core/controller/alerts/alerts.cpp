#include "internal/core/controller/alerts/alerts.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace quotarium::alerts {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Wakeup::Notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Wakeup::WaitUntil(uint64_t seen, Clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return generation_ != seen; });
}

uint64_t Wakeup::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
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
  // A few senders side by side: a slow receiver answer or a commit does not
  // hold up the alerts behind it. Each claims its own event.
  std::vector<std::jthread> helpers;
  for (int i = 1; i < kSenders; ++i) helpers.emplace_back([this, ctx] { Loop(ctx); });
  Loop(ctx);
  return {};  // the helpers are joined here
}

void Controller::Loop(const Context& ctx) {
  auto stopped = [&] {
    std::lock_guard lock(mu_);
    return stopped_;
  };
  while (!stopped()) {
    // Taken before looking, so a call that comes while we look is not missed.
    uint64_t seen = wake->Generation();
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
    if (!stopped()) (void)wake->WaitUntil(seen, Clock::now() + wait);
  }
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
