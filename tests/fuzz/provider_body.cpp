// The provider's answers: the account list, the quota list and an error body.
#include <cstdint>
#include <string>

#include "internal/adapter/fireworks/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = quotarium::fireworks;
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)fw::parseAccount(body);
  (void)fw::parseQuotas(body);
  (void)fw::errorFromStatus(500, body);
  return 0;
}
