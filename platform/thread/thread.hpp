// Threads that may outlive the code that started them, and the way out of
// the process while one still runs.
//
// Threads are owned and joined wherever that is possible (std::jthread). A few
// may legitimately run on past the code that started them: a job body past
// its time-out, a worker whose Start ignores its Stop beyond the shutdown
// limit. Their owner is then the process: Spawn starts such a thread, Adopt
// takes one over, and the process joins them (a finished one when the next
// is handed over, the rest when it exits normally). Such a thread counts
// itself as busy while it runs, and ExitProcess ends the process without
// running static destructors while one is counted, so no thread ever touches
// an object destroyed under it, and a normal exit joins only ended threads.
//
//   platform::thread::Spawn([job] { job(); });    // counted until it returns
//   ...
//   platform::thread::ExitProcess(0);             // from main
#pragma once

#include <functional>
#include <thread>

namespace platform::thread {

// Counts the calling thread as busy for the guard's lifetime.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// Runs `f` on a thread the process owns, counted as busy until `f` returns.
// `f` must own (or share) everything it uses.
void Spawn(std::function<void()> f);
// The process takes over a thread still running past its owner's limit (it
// must count itself busy while it runs, and own what it uses).
void Adopt(std::jthread t);

// Threads counted as busy right now.
int BusyCount();

// Ends the process with `code`: a normal exit when no thread is busy; else,
// after flushing the C streams, std::quick_exit, which destroys nothing.
[[noreturn]] void ExitProcess(int code);

}  // namespace platform::thread
