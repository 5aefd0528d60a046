// quotarium: watches the monthly spend of provider accounts.
//
//   quotarium            run the service
//   quotarium migrate    apply the pending database migrations
//
// Every outcome is reported in the log on standard output; the exit status is 0.
// The process ends through platform::thread::ExitProcess: threads that may
// outlive the service (a sync past its shutdown limit) never see a destroyed object.
#include <malloc.h>

#include "cmd/quotarium/commands.hpp"
#include "platform/thread/thread.hpp"

int main(int argc, char** argv) {
  // Two malloc arenas, shared by the I/O threads (one per core) and the few
  // others, instead of up to eight per core: the resident size after a load
  // settles lower at the same throughput.
  mallopt(M_ARENA_MAX, 2);
  // Answers of a few hundred kilobytes (a scrape of 1,000 accounts, a month
  // of history) come from the heap and their pages stay for the next one:
  // mapping them fresh and returning them each time cost a page fault per
  // 4 kB and made a scrape three times slower.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  auto log = std::make_shared<zarnlogger::Log>(zarnlogger::New());
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    quotarium::main::Dispatch(log, args);
  } catch (const std::exception& e) {
    // What cannot be had at start (descriptors, threads) is reported like any other failure.
    log->Error("start failed", {"error", std::string(e.what())});
  }
  (void)log->Close();
  // A sync still running past the shutdown limit must not see the statics destroyed under it.
  platform::thread::ExitProcess(0);
}
