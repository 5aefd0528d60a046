// Message files of the validator's translations, read as YAML and as TOML.
#include <cstdint>
#include <string>

#include "sdk/zarnvalidator/translations/translations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tr = zarnvalidator::translations;
  std::string content(reinterpret_cast<const char*>(data), size);
  (void)tr::ParseTranslationFile(content, false);
  (void)tr::ParseTranslationFile(content, true);
  return 0;
}
