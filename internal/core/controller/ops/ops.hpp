// What operators run the service with: GET /metrics (Prometheus text), GET
// /healthz (the process serves), GET /readyz (the database answers and the
// schema is current; 503 while draining), access control for the API and
// the metrics, and the drain that SIGTERM starts when a shutdown delay is set.
//
//   auto ops = ops::New(ops::AsService(svc), options, metrics, log);
//   root->Get("/healthz", ops->Healthz());
//   api->Use(ops->Auth());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "internal/metrics/metrics.hpp"
#include "platform/http/http.hpp"
#include "sdk/zarnapp/app.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::ops {

using platform::context::Context;
using platform::errors::Error;
namespace http = platform::http;

class Service {
 public:
  virtual ~Service() = default;
  virtual std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& ctx) const = 0;
  virtual std::expected<std::string, Error> SchemaVersion(const Context& ctx) const = 0;
};

template <class S>
std::shared_ptr<const Service> AsService(std::shared_ptr<const S> s) {
  struct Adapter : Service {
    std::shared_ptr<const S> s;
    explicit Adapter(std::shared_ptr<const S> p) : s(std::move(p)) {}
    std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& c) const override {
      return s->AccountGauges(c);
    }
    std::expected<std::string, Error> SchemaVersion(const Context& c) const override { return s->SchemaVersion(c); }
  };
  return std::make_shared<Adapter>(std::move(s));
}

struct Options {
  std::vector<std::string> tokens;          // bearer tokens for the API and /metrics; none: no check
  std::string proxyHeader;                  // a user header a trusted proxy sets (X-Forwarded-User)
  std::vector<std::string> trustedProxies;  // addresses or CIDR ranges the header is taken from
  std::string newestMigration;              // what /readyz wants the schema at
  std::string version;                      // quotarium_build_info
};

class Controller {
 public:
  Controller(std::shared_ptr<const Service> svc, Options options, std::shared_ptr<metrics::Metrics> metrics,
             std::shared_ptr<const zarnlogger::Logger> log);

  http::Handler Healthz() const;
  http::Handler Readyz() const;
  http::Handler Metrics() const;  // behind Auth
  // 401 {"error":{"message":"unauthorized"}} unless a listed token or a
  // trusted proxy's header comes with the request; lets everything through
  // when neither is configured.
  http::Middleware Auth() const;
  // Counts every answer's status class.
  http::Middleware CountRequests() const;
  bool AccessControlled() const { return !options.tokens.empty() || !options.proxyHeader.empty(); }
  // From now on /readyz answers 503.
  void Drain() { draining->store(true); }

  std::shared_ptr<const Service> svc;
  Options options;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<const zarnlogger::Logger> log;
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, Options options,
                                std::shared_ptr<metrics::Metrics> metrics,
                                std::shared_ptr<const zarnlogger::Logger> log);

// A worker whose Stop turns /readyz to 503 and waits `delay` before the
// workers after it stop, so a load balancer takes the instance out first.
class Drain : public zarnapp::Worker {
 public:
  Drain(std::shared_ptr<Controller> ops, std::chrono::nanoseconds delay) : ops(std::move(ops)), delay(delay) {}
  Error Start(const Context& ctx) override;
  Error Stop(const Context& ctx) override;
  std::shared_ptr<Controller> ops;
  std::chrono::nanoseconds delay;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Whether `address` ("127.0.0.1", "[::1]:5000", "10.0.0.7:41234") is one of
// `allowed` (addresses or CIDR ranges).
bool AddressIn(std::string_view address, const std::vector<std::string>& allowed);

}  // namespace quotarium::ops
