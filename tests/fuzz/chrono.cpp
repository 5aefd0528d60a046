// RFC 3339 and duration texts: whatever parses prints back to a text that
// parses to the same moment or span.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/chrono/duration.hpp"
#include "platform/chrono/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace chrono = platform::chrono;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = chrono::ParseRFC3339(text)) {
    auto back = chrono::ParseRFC3339(chrono::FormatRFC3339(*t, true));
    if (!back || !back->Equal(*t)) std::abort();
  }
  if (auto d = chrono::ParseDuration(text)) {
    auto back = chrono::ParseDuration(chrono::FormatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  return 0;
}
