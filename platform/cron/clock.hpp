// The time source of the cron engine and the job scheduler: read the time,
// wait until a moment. SystemClock is the real one; ManualClock is driven by
// tests, which move it forward and wait until the code under test sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "platform/chrono/time.hpp"
#include "platform/context/context.hpp"

namespace platform::cron {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual chrono::Time Now() const = 0;  // in the local zone
  // Waits until the clock reads `until` or later; false when ctx ended first.
  virtual bool SleepUntil(const context::Context& ctx, const chrono::Time& until) const = 0;
};
using ClockPtr = std::shared_ptr<const Clock>;

ClockPtr SystemClock();

class ManualClock : public Clock {
 public:
  explicit ManualClock(chrono::Time start) : now_(start) {}
  chrono::Time Now() const override;
  bool SleepUntil(const context::Context& ctx, const chrono::Time& until) const override;
  void Advance(chrono::Duration d);
  // Waits (in real time, up to `limit`) until at least n callers sleep
  // towards a moment still ahead of the clock.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  chrono::Time now_;
  mutable std::multiset<int64_t> sleepers_;  // their moments, Unix nanoseconds
};

}  // namespace platform::cron
