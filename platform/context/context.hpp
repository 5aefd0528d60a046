// Cancellation contexts, passed first to every operation that may block.
//
// A Context is a cheap handle. Background() never ends; WithCancel, WithDeadline
// and WithTimeout derive contexts that end when cancelled, when their deadline
// passes, or when their parent ends. Err() then gives "context canceled" or
// "context deadline exceeded". OnDone registers a callback that runs once when
// the context ends (this is how a running HTTP transfer or SQL query is
// aborted); WithValue attaches a keyed value.
//
//   auto [ctx, cancel] = context::WithTimeout(context::Background(), 5s);
//   auto reg = ctx.OnDone([&] { abort_transfer(); });
//   if (ctx.SleepFor(2s)) return ctx.Err();   // ended early (in a fiber, only the fiber sleeps)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/errors/errors.hpp"

namespace platform::context {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

namespace detail {
struct Node;
}

// Unregisters an OnDone callback when destroyed (or by Reset). When the
// callback is running on another thread at that moment, waits for it to end.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::Node> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::Node> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Same as Background().
  Context();

  // Empty while the context lasts; then "context canceled" or "context deadline exceeded".
  errors::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` has passed; true when the context ended.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `f` once when the context ends, at once (on this thread) when it
  // already has. `f` must not block for long; it may run on any thread.
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;

  // The value stored under `key` by WithValue here or in an ancestor.
  std::shared_ptr<const void> Value(const void* key) const;

 private:
  explicit Context(std::shared_ptr<detail::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::Node> node_;

  friend Context Background();
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<const void>);
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// The two errors a context ends with; compare with errors::Is.
const errors::Error& Canceled();
const errors::Error& DeadlineExceeded();

}  // namespace platform::context
