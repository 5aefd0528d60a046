/*
 * Stores templates in a map from tag to a map from language to text, guarded by one shared mutex.
 * Lookups and counts take the mutex shared, changes take it exclusively, so each call sees one
 * consistent state. Register and RegisterBatch add or replace templates. Get falls back to
 * English. Removing a tag's last language removes the tag itself.
 */
#include <mutex>

#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator::translations {

namespace errors = platform::errors;

std::shared_ptr<Manager> NewManager() { return std::make_shared<Manager>(); }

std::vector<Language> DefaultLanguages() { return {"en", "ru"}; }

Error Manager::Register(const std::string& tag, const Language& lang, const std::string& tmpl) {
  if (tag.empty()) return errors::New("tag cannot be empty");
  if (lang.IsEmpty()) return errors::New("invalid language: " + lang.String());
  std::unique_lock lock(mutex);
  // operator[] creates the tag and language entries as needed, and registering the same pair again
  // replaces its template.
  translations[tag][lang] = tmpl;
  return {};
}

// The whole batch runs under one lock. An empty tag or language stops it, but entries stored
// before that point stay.
Error Manager::RegisterBatch(const std::map<std::string, std::map<Language, std::string>>& batch) {
  std::unique_lock lock(mutex);
  for (const auto& [tag, messages] : batch) {
    if (tag.empty()) return errors::New("tag cannot be empty");
    auto& inner = translations[tag];
    for (const auto& [lang, tmpl] : messages) {
      if (lang.IsEmpty()) return errors::New("invalid language: " + lang.String());
      inner[lang] = tmpl;
    }
  }
  return {};
}

std::pair<std::string, bool> Manager::Get(const std::string& tag, const Language& lang) const {
  std::shared_lock lock(mutex);
  auto t = translations.find(tag);
  if (t == translations.end()) return {"", false};
  if (auto m = t->second.find(lang); m != t->second.end()) return {m->second, true};
  // The fallback applies only when lang is not "en". For example, Get("min", "de") with only an
  // English template returns that template with true.
  if (lang.String() != "en") {
    if (auto en = t->second.find(Language("en")); en != t->second.end()) return {en->second, true};
  }
  return {"", false};
}

std::vector<std::string> Manager::GetAllTags() const {
  std::shared_lock lock(mutex);
  std::vector<std::string> out;
  for (const auto& [tag, _] : translations) out.push_back(tag);
  return out;
}

std::map<Language, std::string> Manager::GetTagTranslations(const std::string& tag) const {
  std::shared_lock lock(mutex);
  auto t = translations.find(tag);
  // Returns a copy, so the caller can use it after the lock is released.
  return t == translations.end() ? std::map<Language, std::string>{} : t->second;
}

bool Manager::HasTag(const std::string& tag) const {
  std::shared_lock lock(mutex);
  return translations.contains(tag);
}

bool Manager::HasTranslation(const std::string& tag, const Language& lang) const {
  std::shared_lock lock(mutex);
  auto t = translations.find(tag);
  return t != translations.end() && t->second.contains(lang);
}

void Manager::Remove(const std::string& tag, const Language& lang) {
  std::unique_lock lock(mutex);
  auto t = translations.find(tag);
  if (t == translations.end()) return;
  t->second.erase(lang);
  // Dropping the emptied tag keeps HasTag, GetAllTags and TagCount from reporting it.
  if (t->second.empty()) translations.erase(t);
}

void Manager::RemoveTag(const std::string& tag) {
  std::unique_lock lock(mutex);
  translations.erase(tag);
}

void Manager::Clear() {
  std::unique_lock lock(mutex);
  translations.clear();
}

size_t Manager::Count() const {
  std::shared_lock lock(mutex);
  size_t n = 0;
  // Counts messages, not tags: two tags each in "en" and "ru" give 4.
  for (const auto& [_, messages] : translations) n += messages.size();
  return n;
}

size_t Manager::TagCount() const {
  std::shared_lock lock(mutex);
  return translations.size();
}

}  // namespace zarnvalidator::translations
