/*
 * Reads message files into a manager. ParseYAML and ParseTOML turn text into a TranslationFile and
 * convert library exceptions into errors. LoadFile reads a file from disk, requires a language and
 * registers each template in turn. loadEmbedded does the same for the YAML entries of one
 * directory in an embedded file set. Registration stops at the first failure, so templates
 * registered before it stay in the manager.
 */
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator::translations {

namespace errors = platform::errors;

namespace {

std::expected<TranslationFile, Error> ParseYAML(const std::string& content) {
  TranslationFile file;
  try {
    YAML::Node root = YAML::Load(content);
    // An empty document gives a file with no language and no templates, which the loaders then
    // reject for its empty language.
    if (root.IsNull()) return file;
    if (!root.IsMap()) return std::unexpected(errors::New("a message file is a mapping"));
    // An absent or null language leaves it empty. Any scalar is taken as text, so language: 1
    // reads as "1".
    if (auto lang = root["language"]; lang && !lang.IsNull()) {
      if (!lang.IsScalar()) return std::unexpected(errors::New("\"language\" is not a text"));
      file.Language = lang.as<std::string>();
    }
    if (auto list = root["translations"]; list && !list.IsNull()) {
      if (!list.IsMap()) return std::unexpected(errors::New("\"translations\" is not a mapping"));
      for (const auto& entry : list) {
        // A null value registers as an empty template, so "min:" gives "".
        if (!entry.second.IsScalar() && !entry.second.IsNull()) {
          return std::unexpected(errors::New("translation of " + entry.first.as<std::string>() + " is not a text"));
        }
        file.Translations[entry.first.as<std::string>()] = entry.second.IsNull() ? "" : entry.second.as<std::string>();
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(errors::New(e.what()));
  }
  return file;
}

std::expected<TranslationFile, Error> ParseTOML(const std::string& content, const std::string& path) {
  TranslationFile file;
  try {
    // path only labels the library's error messages; ParseTranslationFile passes "".
    toml::table root = toml::parse(content, path);
    if (auto* lang = root.get("language")) {
      // Unlike the YAML reader, a non-string value here is an error, so language = 1 fails.
      auto text = lang->value<std::string>();
      if (!text) return std::unexpected(errors::New("\"language\" is not a string"));
      file.Language = *text;
    }
    if (auto* list = root.get("translations")) {
      auto* table = list->as_table();
      if (!table) return std::unexpected(errors::New("\"translations\" is not a table"));
      for (const auto& [key, value] : *table) {
        auto text = value.value<std::string>();
        if (!text) return std::unexpected(errors::New("translation of " + std::string(key.str()) + " is not a string"));
        file.Translations[std::string(key.str())] = *text;
      }
    }
  } catch (const toml::parse_error& e) {
    return std::unexpected(errors::New(std::string(e.description())));
  }
  return file;
}

}  // namespace

std::expected<TranslationFile, Error> ParseTranslationFile(const std::string& content, bool toml) {
  return toml ? ParseTOML(content, "") : ParseYAML(content);
}

static Error LoadFile(Manager& m, const std::string& path, bool toml) {
  auto content = platform::fs::ReadFile(path);
  if (!content) return errors::Wrap("os.ReadFile", content.error());
  auto file = toml ? ParseTOML(*content, path) : ParseYAML(*content);
  if (!file) return errors::Wrap(toml ? "toml.Decode" : "yaml.Unmarshal", file.error());
  // An empty or missing language is rejected before any template is registered.
  if (file->Language.empty()) return errors::New("invalid language in file: " + file->Language);
  for (const auto& [tag, tmpl] : file->Translations) {
    if (auto err = m.Register(tag, file->Language, tmpl)) return errors::Wrap("manager.Register", err);
  }
  return {};
}

Error Manager::LoadFromYAML(const std::string& path) { return LoadFile(*this, path, false); }

Error Manager::LoadFromTOML(const std::string& path) { return LoadFile(*this, path, true); }

Error Manager::loadEmbedded(const platform::http::FileSet& files, const std::string& dir) {
  // The directory's entries, in name order (the set is ordered).
  std::vector<std::string> names;
  const std::string prefix = dir + "/";
  for (const auto& [path, _] : files) {
    if (!path.starts_with(prefix)) continue;
    std::string name = path.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;  // inside a subdirectory
    names.push_back(name);
  }
  // A directory with no direct entries gets a "does not exist" error. A directory whose entries
  // are all non-YAML loads nothing and still succeeds.
  if (names.empty()) {
    return errors::Wrap("embeddedTemplates.ReadDir", errors::New("open " + dir + ": file does not exist"));
  }
  for (const auto& name : names) {
    auto fail = [&](const Error& err) { return errors::Wrap("manager.loadEmbeddedFile: " + name, err); };
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // The extension is lowercased, so ".YAML" and ".Yml" also load. A name with no dot has an
    // empty extension and is skipped.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".yaml" && ext != ".yml") continue;
    // The name came from the set, so at() finds the entry.
    auto file = ParseYAML(std::string(files.at(prefix + name)));
    if (!file) return fail(errors::Wrap("yaml.Unmarshal: " + name, file.error()));
    if (file->Language.empty()) return fail(errors::New("empty language in " + name));
    for (const auto& [tag, tmpl] : file->Translations) {
      if (auto err = Register(tag, file->Language, tmpl)) {
        return fail(errors::Wrap("manager.Register(" + tag + ", " + file->Language + ")", err));
      }
    }
  }
  return {};
}

}  // namespace zarnvalidator::translations
