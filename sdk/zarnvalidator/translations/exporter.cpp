/*
 * Writes one language's messages to a YAML or TOML file. ExportTemplate gathers the given tags
 * through Get, so the English fallback applies. ExportLanguage copies only that language's own
 * messages, under a shared lock. Both pass the result to WriteExport, which picks tomlMarshal or
 * yamlMarshal by the exact format name and writes the text with mode 0644. TomlQuote does the TOML
 * escaping, and the YAML emitter double-quotes every scalar.
 */
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"
#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator::translations {

namespace errors = platform::errors;

namespace {

// A TOML basic string: quotes and backslashes escaped, control characters as
// their short escapes or \uXXXX, other characters (Cyrillic included) as they
// are; a byte that is not UTF-8 becomes U+FFFD.
std::string TomlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Decodes one UTF-8 sequence starting at byte i; r.size is its length in bytes.
    auto r = platform::text::DecodeRune(s, i);
    char32_t c = r.valid ? r.value : U'\uFFFD';
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else if (r.valid) {
          // Copies the original bytes rather than re-encoding the code point.
          out.append(s.substr(i, r.size));
        } else {
          out += "\uFFFD";
        }
    }
    // After an invalid byte, moves on by one byte so the next byte starts a fresh sequence.
    i += r.valid ? r.size : 1;
  }
  return out + "\"";
}

std::expected<std::string, Error> yamlMarshal(const TranslationFile& file) {
  YAML::Emitter out;
  out.SetStringFormat(YAML::DoubleQuoted);
  out << YAML::BeginMap << YAML::Key << "language" << YAML::Value << file.Language;
  out << YAML::Key << "translations" << YAML::Value << YAML::BeginMap;
  for (const auto& [tag, tmpl] : file.Translations) out << YAML::Key << tag << YAML::Value << tmpl;
  out << YAML::EndMap << YAML::EndMap;
  // If the emitter fails, its last error message becomes the error.
  if (!out.good()) return std::unexpected(errors::New(out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

Error WriteExport(const std::string& path, const TranslationFile& file, const ExportFormat& format) {
  std::string text;
  // The format must match exactly, so "YAML" or "yml" is rejected.
  if (format == "toml") {
    auto t = tomlMarshal(file);
    if (!t) return errors::Wrap("tomlMarshal", t.error());
    text = std::move(*t);
  } else if (format == "yaml") {
    auto y = yamlMarshal(file);
    if (!y) return errors::Wrap("yaml.Marshal", y.error());
    text = std::move(*y);
  } else {
    return errors::New("unsupported export format: " + format);
  }
  return errors::Wrap("os.WriteFile", platform::fs::WriteFile(path, text, 0644));
}

}  // namespace

std::expected<std::string, Error> tomlMarshal(const TranslationFile& file) {
  std::string out = "language = " + TomlQuote(file.Language) + "\n\n[translations]\n";
  // file.Translations is a std::map, so tags come out in ascending order.
  for (const auto& [tag, tmpl] : file.Translations) out += tag + " = " + TomlQuote(tmpl) + "\n";
  return out;
}

Error Manager::ExportTemplate(const std::string& path, const Language& lang, std::vector<std::string>& tags,
                              const ExportFormat& format) const {
  std::sort(tags.begin(), tags.end());
  TranslationFile file{.Language = lang.String()};
  // Get returns the English template when lang has none, and an empty template when English has
  // none either, so every requested tag gets a line.
  for (const auto& tag : tags) file.Translations[tag] = Get(tag, lang).first;
  return WriteExport(path, file, format);
}

Error Manager::ExportLanguage(const std::string& path, const Language& lang, const ExportFormat& format) const {
  TranslationFile file{.Language = lang.String()};
  {
    // The lock is held only while copying, so the file is written with the lock released.
    std::shared_lock lock(mutex);
    for (const auto& [tag, messages] : translations) {
      if (auto m = messages.find(lang); m != messages.end()) file.Translations[tag] = m->second;
    }
  }
  return WriteExport(path, file, format);
}

}  // namespace zarnvalidator::translations
