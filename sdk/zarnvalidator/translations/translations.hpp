// Validation message templates by rule tag and language, with the English
// fallback; the built-in English and Russian sets; loading from YAML or TOML
// files; and the upkeep of message sets (completeness reports, filling gaps,
// pruning, exports).
//
//   auto m = translations::NewManager();
//   m->LoadDefault();                                   // 44 tags in "en" and "ru"
//   auto [tmpl, found] = m->Get("min", "de");           // the English one: "{{.Field}} must be at least {{.Param}}"
//
// Templates hold the markers {{.Field}}, {{.Param}} and {{.Value}}; the
// validator's errors render them. A manager is safe for concurrent use.
#pragma once

#include <compare>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/fileserver.hpp"

namespace zarnvalidator::translations {

using platform::errors::Error;

// A language code such as "en"; any non-empty text is a language.
struct Language {
  std::string code;
  Language() = default;
  Language(std::string c) : code(std::move(c)) {}  // NOLINT: a language is its code
  Language(const char* c) : code(c) {}             // NOLINT
  const std::string& String() const { return code; }
  bool IsEmpty() const { return code.empty(); }
  auto operator<=>(const Language&) const = default;
};

// A message file: one language and its templates by tag.
struct TranslationFile {
  std::string Language;
  std::map<std::string, std::string> Translations;
};

struct CompletenessReport {
  translations::Language Language;
  std::vector<std::string> Missing;  // required tags without a message, ascending
  std::vector<std::string> Extra;    // tags with a message that are not required, ascending
  bool IsComplete = false;
};

// "yaml" or "toml", exactly.
using ExportFormat = std::string;

class Manager {
 public:
  // The built-in files (templates/en.yaml, templates/ru.yaml).
  Error LoadDefault();
  Error LoadFromYAML(const std::string& path);
  Error LoadFromTOML(const std::string& path);

  Error Register(const std::string& tag, const Language& lang, const std::string& tmpl);
  Error RegisterBatch(const std::map<std::string, std::map<Language, std::string>>& batch);

  // The template in lang, else in English; {"", false} when neither exists.
  std::pair<std::string, bool> Get(const std::string& tag, const Language& lang) const;
  std::vector<std::string> GetAllTags() const;
  std::map<Language, std::string> GetTagTranslations(const std::string& tag) const;
  bool HasTag(const std::string& tag) const;
  bool HasTranslation(const std::string& tag, const Language& lang) const;  // exact, no fallback
  void Remove(const std::string& tag, const Language& lang);
  void RemoveTag(const std::string& tag);
  void Clear();
  size_t Count() const;     // messages
  size_t TagCount() const;  // tags

  // Upkeep.
  CompletenessReport CheckCompleteness(const Language& lang, const std::vector<std::string>& required) const;
  std::map<Language, CompletenessReport> ValidateAll(const std::vector<std::string>& required) const;
  Error FillMissing(const Language& target, const Language& source);
  Error RemoveExtra(const Language& lang, const std::vector<std::string>& valid);
  // Sorts tags in place, as the caller sees it afterwards.
  Error ExportTemplate(const std::string& path, const Language& lang, std::vector<std::string>& tags,
                       const ExportFormat& format) const;
  Error ExportLanguage(const std::string& path, const Language& lang, const ExportFormat& format) const;

  // Loads the YAML files of `dir` in a file set (names "dir/<name>"), in name
  // order; other extensions are skipped. LoadDefault over the built-in set.
  Error loadEmbedded(const platform::http::FileSet& files, const std::string& dir);

 private:
  std::map<std::string, std::map<Language, std::string>> translations;
  mutable std::shared_mutex mutex;
};

std::shared_ptr<Manager> NewManager();

// "en", then "ru".
std::vector<Language> DefaultLanguages();

// The TOML text of a message file: the language, an empty line,
// [translations] and one `tag = "template"` line per tag in ascending order.
std::expected<std::string, Error> tomlMarshal(const TranslationFile& file);
// A message file's text read as TOML or YAML: what LoadFromTOML and LoadFromYAML do after reading the file.
std::expected<TranslationFile, Error> ParseTranslationFile(const std::string& content, bool toml);

}  // namespace zarnvalidator::translations
