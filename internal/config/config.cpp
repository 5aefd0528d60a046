#include "internal/config/config.hpp"

#include "sdk/zarnconfig/config.hpp"

namespace quotarium::config {

std::expected<Config, platform::errors::Error> Load() {
  return zarnconfig::Parse<Config>({zarnconfig::WithEnvFile(".env")});
}

}  // namespace quotarium::config
