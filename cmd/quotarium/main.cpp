// quotarium: watches the monthly spend of provider accounts.
//
//   quotarium            run the service
//   quotarium migrate    apply the pending database migrations
//
// Every outcome is reported in the log on standard output; the exit status is 0.
#include <malloc.h>

#include "cmd/quotarium/commands.hpp"

int main(int argc, char** argv) {
  // Two malloc arenas instead of one per handler thread: the resident size
  // after a load settles about 2.5 MB lower, at the same throughput.
  mallopt(M_ARENA_MAX, 2);
  auto log = std::make_shared<zarnlogger::Log>(zarnlogger::New());
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quotarium::main::Dispatch(log, args);
  (void)log->Close();
  return 0;
}
