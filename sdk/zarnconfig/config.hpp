// Fills a settings record from environment variables, a dotenv file and an
// optional YAML or TOML file.
//
// Each leaf is read from a variable named after the path to it: section and
// field names upper-cased (or their env tag) joined by the separator "__",
// after an optional prefix. The environment wins over the dotenv file; a
// configuration file, when loaded, fills what no variable gives; without one,
// a leaf with no value and no envDefault tag is an error.
//
//   struct Server { uint64_t Port; };       // described for platform::reflect
//   struct Config { Server Server; };
//   auto cfg = zarnconfig::Parse<Config>({zarnconfig::WithEnvFile(".env")});
//   // SERVER__PORT=8080 -> cfg->Server.Port == 8080
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/reflect/reflect.hpp"

namespace zarnconfig {

// The loader's own logging: printf-style formats.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const char* format, ...) = 0;
  virtual void Error(const char* format, ...) = 0;
  virtual void Info(const char* format, ...) = 0;
  virtual void Warn(const char* format, ...) = 0;
};

class noopLogger : public Logger {
 public:
  void Debug(const char*, ...) override {}
  void Error(const char*, ...) override {}
  void Info(const char*, ...) override {}
  void Warn(const char*, ...) override {}
};

// Converts a text into a value of the field's type (held in the std::any).
using ParserFunc = std::function<std::expected<std::any, platform::errors::Error>(std::string_view)>;

struct parserConfig {
  std::string envFile;
  std::string configFile;
  std::string envPrefix;
  std::string separator = "__";
  std::map<const platform::reflect::TypeInfo*, ParserFunc> customParsers;
  bool noValidation = false;
  bool ignoreMissingFile = false;
  std::function<std::optional<std::string>(const std::string&)> envLookup;
  std::shared_ptr<Logger> logger;
};

using Option = std::function<void(parserConfig&)>;

Option WithEnvFile(std::string path);
Option WithConfigFile(std::string path);
Option WithEnvPrefix(std::string prefix);
Option WithSeparator(std::string sep);
Option WithCustomParser(const platform::reflect::TypeInfo* type, ParserFunc parser);
template <class T>
Option WithCustomParser(ParserFunc parser) {
  return WithCustomParser(platform::reflect::TypeOf<T>(), std::move(parser));
}
Option WithNoValidation();
Option WithIgnoreMissingFile();
Option WithEnvLookup(std::function<std::optional<std::string>(const std::string&)> lookup);
Option WithLogger(std::shared_ptr<Logger> logger);

// A value that did not convert. Found in a chain with errors::As<zarnconfig::Error>.
struct Error {
  std::string Field;
  std::string EnvVar;
  std::string Value;
  platform::errors::Error Err;
  std::string Message() const;
  platform::errors::Error Unwrap() const { return Err; }
};

struct requiredError {
  std::string field;
  std::string envVar;
  std::string Message() const { return "zarnconfig: field " + field + " (env " + envVar + "): required value not set"; }
};

// Fills `target` in place; the typed Parse below is the usual entry.
platform::errors::Error ParseInto(platform::reflect::Value target, std::vector<Option> options);

template <class T>
std::expected<T, platform::errors::Error> Parse(std::vector<Option> options = {}) {
  T out{};
  if (auto err = ParseInto(platform::reflect::ValueOf(out), std::move(options))) {
    return std::unexpected(err);
  }
  return out;
}

// The two file readers.
const platform::errors::Error& ErrEnvFileNotFound();  // "env file not found"
std::expected<std::map<std::string, std::string>, platform::errors::Error> loadEnvFile(const std::string& path);
// The variables of a dotenv text (what loadEnvFile does after reading the file).
std::expected<std::map<std::string, std::string>, platform::errors::Error> parseEnvContent(std::string_view content);
std::expected<std::string, platform::errors::Error> parseEnvValue(std::string_view raw);
platform::errors::Error loadConfigFile(const std::string& path, platform::reflect::Value target);

// Decodes a JSON text into a value of any described type.
platform::errors::Error DecodeJSON(std::string_view text, platform::reflect::Value target);

}  // namespace zarnconfig
