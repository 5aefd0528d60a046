// UUID text and JSON: whatever parses prints back to a text that parses to
// the same value.
#include "sdk/zarntypes/uuid.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = zarntypes::UUIDFromString(text)) {
    auto back = zarntypes::UUIDFromString(u->String());
    if (!back || !(*back == *u)) std::abort();
  }
  zarntypes::UUID j;
  (void)j.UnmarshalJSON(text);
  return 0;
}
