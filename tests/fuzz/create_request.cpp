// The body of POST /api/profiles.
#include <cstdint>
#include <string_view>

#include "internal/core/controller/api/dto/dto.hpp"

// Any bytes go to the create-profile request reader. The result is dropped, so only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quotarium::api::dto::ReadCreateProfileRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
