// Cron specifications, five and six fields; a schedule that parses must give
// a next moment after the start, or the zero moment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/cron/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view spec(reinterpret_cast<const char*>(data), size);
  auto start = platform::chrono::Time::Unix(1767225600, 0);  // 2026-01-01T00:00:00Z
  for (bool seconds : {false, true}) {
    auto s = platform::cron::Parser{.seconds = seconds}.Parse(spec);
    if (!s) continue;
    auto next = (*s)->Next(start);
    if (!next.IsZero() && !start.Before(next)) std::abort();
  }
  return 0;
}
