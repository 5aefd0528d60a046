#include "platform/thread/thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform::thread {

namespace {
std::atomic<int> busy{0};  // trivially destructible: valid during static destruction too
}  // namespace

Busy::Busy() { busy.fetch_add(1); }
Busy::~Busy() { busy.fetch_sub(1); }

void Detach(std::function<void()> f) {
  // Counted before the thread exists, so an exit decided right after this
  // call already sees it.
  auto guard = std::make_unique<Busy>();
  std::thread([f = std::move(f), guard = std::move(guard)]() mutable {
    f();
    f = nullptr;  // what the body captured is released while still counted
  }).detach();
}

int BusyCount() { return busy.load(); }

void ExitProcess(int code) {
  if (busy.load() == 0) std::exit(code);
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace platform::thread
