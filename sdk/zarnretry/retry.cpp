/*
 * Computes capped exponential pauses with random jitter and runs the retry loop. New starts from a
 * one-second base doubled per attempt up to 30 s and retries every error. It then applies the
 * options in order, so later ones win. Retrier::Do calls the operation and stops on success, a
 * stop request, a refused error or the last attempt; otherwise it sleeps on the context between
 * attempts.
 */
#include "sdk/zarnretry/retry.hpp"

#include <mutex>
#include <random>

namespace zarnretry {

namespace {

// The process-wide random source for jitter.
int64_t RandomUpTo(int64_t max) {
  // All callers share one engine, so the mutex serialises draws; the bounds are inclusive.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, max)(rng);
}

}  // namespace

Duration exponentialBackoff::nominal(int attempt) const {
  int64_t d = base.count();
  for (int i = 1; i < attempt; ++i) {
    double next = static_cast<double>(d) * multiplier;
    double cap = static_cast<double>(maxDelay.count());
    d = static_cast<int64_t>(next < cap ? next : cap);
  }
  // The loop never runs for attempt 1, so a base above the cap is clamped here: 40 s with a 30 s
  // cap gives 30 s.
  if (d > maxDelay.count()) d = maxDelay.count();
  return Duration(d);
}

Duration exponentialBackoff::delay(int attempt) const {
  int64_t d = nominal(attempt).count();
  // Jitter is a quarter either way: 2 s gives j = 0.5 s and a pause in [1.5 s, 2.5 s]. Counts
  // below 4 give j = 0 and no jitter.
  int64_t j = d * 25 / 100;
  if (j > 0) d = d - j + RandomUpTo(2 * j);
  return Duration(d < 0 ? 0 : d);
}

Option WithMaxAttempts(int n) {
  return [n](config& c) { c.maxAttempts = n; };
}
Option WithExponentialBackoff(Duration base, double multiplier, Duration maxDelay) {
  return [=](config& c) { c.strategy = std::make_shared<exponentialBackoff>(base, multiplier, maxDelay); };
}
Option WithRetryIf(std::function<bool(const Error&)> predicate) {
  return [p = std::move(predicate)](config& c) { c.retryIf = p; };
}
Option WithLogger(std::shared_ptr<const zarnlogger::Logger> logger) {
  return [l = std::move(logger)](config& c) { c.logger = l; };
}

Retrier New(std::vector<Option> options) {
  config cfg;
  cfg.strategy = std::make_shared<exponentialBackoff>(std::chrono::seconds(1), 2.0, std::chrono::seconds(30));
  cfg.retryIf = [](const Error&) { return true; };
  for (auto& opt : options) opt(cfg);
  return Retrier(std::move(cfg));
}

Error Do(const platform::context::Context& ctx, const std::function<Error()>& op, std::vector<Option> options) {
  return New(std::move(options)).Do(ctx, op);
}

Error Retrier::Do(const platform::context::Context& ctx, const std::function<Error()>& op) const {
  // A limit of 0 or less runs nothing and reports success.
  for (int attempt = 1; attempt <= cfg_.maxAttempts; ++attempt) {
    Error err = op();
    if (!err) return {};
    if (const auto* stop = platform::errors::As<NoRetryError>(err)) return stop->Err;
    // This is checked before the last-attempt case, so refused errors come back bare, not as
    // RetryError.
    if (cfg_.retryIf && !cfg_.retryIf(err)) return err;
    if (attempt == cfg_.maxAttempts) {
      if (cfg_.logger) cfg_.logger->Warn("retry exhausted", {"attempts", attempt, "error", err});
      return platform::errors::Of(RetryError{attempt, err});
    }
    Duration pause = cfg_.strategy->delay(attempt);
    if (cfg_.logger) {
      cfg_.logger->Warn("retry attempt", {"attempt", attempt, "next_delay", pause, "error", err});
    }
    if (ctx.SleepFor(pause)) return platform::errors::Wrap("retrier.Do", ctx.Err());
  }
  return {};
}

}  // namespace zarnretry
