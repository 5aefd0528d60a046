// Threads that may outlive the code that started them, and the way out of
// the process while one still runs.
//
// Threads are owned and joined wherever that is possible (std::jthread). A few
// may legitimately run on past their owner: a job body past its time-out, a
// worker whose Start ignores its Stop beyond the shutdown limit, a deadline's
// cancel callback. Such a thread counts itself as busy while it runs, and
// ExitProcess ends the process without running static destructors while one
// is counted, so no thread ever touches an object destroyed under it.
//
//   platform::thread::Detach([job] { job(); });   // counted until it returns
//   ...
//   platform::thread::ExitProcess(0);             // from main
#pragma once

#include <functional>

namespace platform::thread {

// Counts the calling thread as busy for the guard's lifetime.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// Runs `f` on a thread that nobody joins, counted as busy until `f` returns.
// `f` must own (or share) everything it uses.
void Detach(std::function<void()> f);

// Threads counted as busy right now.
int BusyCount();

// Ends the process with `code`: a normal exit when no thread is busy; else,
// after flushing the C streams, std::quick_exit, which destroys nothing.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform::thread
