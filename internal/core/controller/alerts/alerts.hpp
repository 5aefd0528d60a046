// The alert delivery loop: a lifecycle worker that sends pending alert
// events as they fall due, woken at once when a sync records a new one.
// Registered only when a webhook URL is set.
//
//   auto wake = std::make_shared<alerts::Wakeup>();
//   auto ctrl = alerts::New(alerts::AsService(svc), wake, log);   // svc made with [wake] { wake->Notify(); }
//   app.AddWorker(ctrl);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "internal/core/domain/domain.hpp"
#include "sdk/zarnapp/app.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::alerts {

using platform::context::Context;
using platform::errors::Error;

// What the loop needs of the service.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::expected<bool, Error> DeliverNextAlert(const Context& ctx) const = 0;
  virtual std::expected<zarntypes::Time, Error> NextAlertDue(const Context& ctx) const = 0;
};

template <class S>
std::shared_ptr<const Service> AsService(std::shared_ptr<const S> s) {
  struct Adapter : Service {
    std::shared_ptr<const S> s;
    explicit Adapter(std::shared_ptr<const S> p) : s(std::move(p)) {}
    std::expected<bool, Error> DeliverNextAlert(const Context& c) const override { return s->DeliverNextAlert(c); }
    std::expected<zarntypes::Time, Error> NextAlertDue(const Context& c) const override { return s->NextAlertDue(c); }
  };
  return std::make_shared<Adapter>(std::move(s));
}

// Wake-up calls counted, so one that comes between a look and the wait is
// not lost: take Generation, look, then WaitUntil with it.
class Wakeup {
 public:
  void Notify();  // wakes every waiter
  uint64_t Generation();
  // Until a call after `seen`, or `until`; false when it timed out.
  bool WaitUntil(uint64_t seen, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

class Controller : public zarnapp::Worker {
 public:
  Controller(std::shared_ptr<const Service> svc, std::shared_ptr<Wakeup> wake,
             std::shared_ptr<const zarnlogger::Logger> log)
      : svc(std::move(svc)), wake(std::move(wake)), log(std::move(log)) {}
  // Sends due events until Stop; looks again at least every 30 s (events
  // another instance recorded, retries that fell due).
  Error Start(const Context& ctx) override;
  // Returns at once; an attempt in flight is cancelled and retried later.
  Error Stop(const Context& ctx) override;

  std::shared_ptr<const Service> svc;
  std::shared_ptr<Wakeup> wake;
  std::shared_ptr<const zarnlogger::Logger> log;
  static constexpr int kSenders = 4;

 private:
  void Loop(const Context& ctx);
  std::mutex mu_;
  bool stopped_ = false;
  platform::context::CancelFunc cancel_;
};

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, std::shared_ptr<Wakeup> wake,
                                std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::alerts
