// A dotenv file as the configuration loader reads it.
#include <cstdint>
#include <string_view>

#include "sdk/zarnconfig/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zarnconfig::parseEnvContent(text);
  (void)zarnconfig::parseEnvValue(text);
  return 0;
}
