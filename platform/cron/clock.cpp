/*
 * Provides the two clocks. The system clock reads real time and sleeps in slices of at most a
 * second. The manual clock keeps a time guarded by a mutex that Advance moves forward. Each
 * sleeper records its target moment in a multiset so that WaitForSleepers can count the ones still
 * ahead, and a context end wakes sleepers through an OnDone callback on the shared condition
 * variable.
 */
#include "platform/cron/clock.hpp"

#include <algorithm>
#include <iterator>

namespace platform::cron {

namespace {

class System : public Clock {
 public:
  chrono::Time Now() const override { return chrono::Time::Now(); }
  bool SleepUntil(const context::Context& ctx, const chrono::Time& until) const override {
    // Waits in slices, so that a change of the wall clock is noticed within a second.
    for (;;) {
      auto left = until.Sub(Now());
      // Even when the moment has come, a context that has already ended gives false.
      if (left <= chrono::Duration::zero()) return !ctx.Done();
      if (ctx.SleepFor(std::min<chrono::Duration>(left, std::chrono::seconds(1)))) return false;
    }
  }
};

}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr clock = std::make_shared<System>();
  return clock;
}

chrono::Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(const context::Context& ctx, const chrono::Time& until) const {
  // Takes mu_ before notifying, so the wake cannot fall between a sleeper checking its predicate
  // and starting to wait.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto me = sleepers_.insert(until.UnixNano());
  // Tells WaitForSleepers that a new sleeper has arrived.
  cv_.notify_all();
  cv_.wait(lock, [&] { return ctx.Done() || !now_.Before(until); });
  sleepers_.erase(me);
  return !ctx.Done();
}

void ManualClock::Advance(chrono::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // upper_bound counts only moments strictly after the current time; a sleeper whose moment has
    // already come is not counted.
    auto ahead = std::distance(sleepers_.upper_bound(now_.UnixNano()), sleepers_.end());
    return ahead >= n;
  });
}

}  // namespace platform::cron
