// Waiting without holding a thread.
//
// Code that waits (for a socket, a time, another party) calls Wait. Inside a
// fiber, a stackful coroutine started on an event loop (loop.hpp), only the
// fiber waits: it is suspended, and the loop thread runs other work until
// the socket is ready, the time has come or the waker is woken. Anywhere
// else the thread itself waits (poll). So the SQL pool, the HTTP client and
// sleeps are written once, blocking in appearance, and a request handler on
// an I/O thread never stops that thread.
//
//   fiber::FdWait fd{.fd = sock, .events = fiber::kRead};
//   fiber::Wait({&fd, 1}, Clock::now() + 100ms, &waker);
//   if (fd.ready) read();
//
//   fiber::ForEach(profiles.size(), 16, [&](size_t i) { sync(profiles[i]); });
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace platform::fiber {

using Clock = std::chrono::steady_clock;

// Wakes the party waiting with it, from any thread. A wake that finds no
// one waiting is kept for the next Wait, which then returns at once.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();

  struct State;

 private:
  friend void Wait(std::span<struct FdWait>, Clock::time_point, Waker*);
  std::shared_ptr<State> s_;
};

enum : int { kRead = 1, kWrite = 2 };

struct FdWait {
  int fd = -1;
  int events = kRead;  // kRead: something to read (or the end); kWrite: room to write; or both
  int ready = 0;       // which of them came, set by Wait
};

// Returns when one of `fds` is ready (its `ready` set; more than one may
// be), when `deadline` passes, or when `waker` (may be null) is woken.
// Spurious returns are possible: callers look at their state again.
void Wait(std::span<FdWait> fds, Clock::time_point deadline, Waker* waker = nullptr);

// Whether the caller runs in a fiber (and so waits without its thread).
bool InFiber();

// Runs fn(0) .. fn(n - 1), at most `width` at once, and returns when all
// have ended. With a width of 1 they run one after another on the caller;
// otherwise as fibers: beside the caller on its loop when it is a fiber,
// else on a loop made for the call on this thread. An exception escaping
// one is thrown again here once all have ended.
void ForEach(size_t n, size_t width, const std::function<void(size_t)>& fn);

}  // namespace platform::fiber
