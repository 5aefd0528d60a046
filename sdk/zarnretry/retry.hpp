// Runs an operation again and again, with growing randomised pauses, until it
// succeeds, a failure is not worth retrying, the attempts are used up, or the
// caller's context ends.
//
//   auto err = zarnretry::Do(ctx, [&] { return fetchOnce(); },
//                            {zarnretry::WithMaxAttempts(3),
//                             zarnretry::WithExponentialBackoff(2s, 2.0, 30s)});
//
// An operation stops the loop at once by returning zarnretry::NoRetry(err).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/chrono/duration.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnretry {

using platform::chrono::Duration;
using platform::errors::Error;

// All attempts failed. The last attempt's error stays reachable.
struct RetryError {
  int Attempts = 0;
  Error LastErr;
  std::string Message() const {
    return "retry exhausted after " + std::to_string(Attempts) + " attempts: " + LastErr.Message();
  }
  Error Unwrap() const { return LastErr; }
};

// Asks the loop to stop at once; Do returns Err itself.
struct NoRetryError {
  Error Err;
  std::string Message() const { return "no retry: " + Err.Message(); }
  Error Unwrap() const { return Err; }
};

inline Error NoRetry(Error err) { return platform::errors::Of(NoRetryError{std::move(err)}); }

class backoffStrategy {
 public:
  virtual ~backoffStrategy() = default;
  // The pause after attempt `attempt` (counted from 1).
  virtual Duration delay(int attempt) const = 0;
};

class exponentialBackoff : public backoffStrategy {
 public:
  exponentialBackoff(Duration base, double multiplier, Duration maxDelay)
      : base(base), multiplier(multiplier), maxDelay(maxDelay) {}
  Duration delay(int attempt) const override;
  // The pause before jitter.
  Duration nominal(int attempt) const;

 private:
  Duration base;
  double multiplier;
  Duration maxDelay;
};

struct config {
  std::shared_ptr<const backoffStrategy> strategy;
  int maxAttempts = 5;
  std::function<bool(const Error&)> retryIf;
  std::shared_ptr<const zarnlogger::Logger> logger;
};
using Option = std::function<void(config&)>;

Option WithMaxAttempts(int n);
Option WithExponentialBackoff(Duration base, double multiplier, Duration maxDelay);
Option WithRetryIf(std::function<bool(const Error&)> predicate);
Option WithLogger(std::shared_ptr<const zarnlogger::Logger> logger);

class Retrier {
 public:
  explicit Retrier(config cfg) : cfg_(std::move(cfg)) {}
  Error Do(const platform::context::Context& ctx, const std::function<Error()>& op) const;

 private:
  config cfg_;
};

Retrier New(std::vector<Option> options = {});
Error Do(const platform::context::Context& ctx, const std::function<Error()>& op, std::vector<Option> options = {});

}  // namespace zarnretry
