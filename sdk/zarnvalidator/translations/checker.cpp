/*
 * Checks and repairs message sets across languages. It reports which required tags a language
 * lacks and which extra tags it has, copies messages from one language into another's gaps, and
 * drops a language's messages for tags outside a keep list. Readers take the manager's mutex
 * shared and writers take it exclusively. ValidateAll calls CheckCompleteness once per default
 * language, and each call takes its own lock.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator::translations {

namespace errors = platform::errors;

CompletenessReport Manager::CheckCompleteness(const Language& lang, const std::vector<std::string>& required) const {
  std::set<std::string> wanted(required.begin(), required.end());
  CompletenessReport report{.Language = lang};
  std::shared_lock lock(mutex);
  for (const auto& tag : required) {
    auto t = translations.find(tag);
    // Missing gets one entry per element of required, so a tag listed twice in required appears
    // twice in Missing.
    if (t == translations.end() || !t->second.contains(lang)) report.Missing.push_back(tag);
  }
  for (const auto& [tag, messages] : translations) {
    if (!wanted.contains(tag) && messages.contains(lang)) report.Extra.push_back(tag);
  }
  // The report is local, so the lock is released before sorting.
  lock.unlock();
  std::sort(report.Missing.begin(), report.Missing.end());
  std::sort(report.Extra.begin(), report.Extra.end());
  report.IsComplete = report.Missing.empty();
  return report;
}

std::map<Language, CompletenessReport> Manager::ValidateAll(const std::vector<std::string>& required) const {
  std::map<Language, CompletenessReport> out;
  for (const auto& lang : DefaultLanguages()) out[lang] = CheckCompleteness(lang, required);
  return out;
}

Error Manager::FillMissing(const Language& target, const Language& source) {
  if (target.IsEmpty()) return errors::New("invalid target language: " + target.String());
  if (source.IsEmpty()) return errors::New("invalid source language: " + source.String());
  std::unique_lock lock(mutex);
  for (auto& [tag, messages] : translations) {
    if (messages.contains(target)) continue;
    // Only tags that have a source message and no target message are filled. Existing target
    // messages are never overwritten.
    if (auto s = messages.find(source); s != messages.end()) messages[target] = s->second;
  }
  return {};
}

Error Manager::RemoveExtra(const Language& lang, const std::vector<std::string>& valid) {
  if (lang.IsEmpty()) return errors::New("invalid language: " + lang.String());
  std::set<std::string> keep(valid.begin(), valid.end());
  std::unique_lock lock(mutex);
  for (auto it = translations.begin(); it != translations.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.erase(lang);
    // A tag left with no messages is removed entirely, as Remove does, so TagCount does not count
    // it.
    it = it->second.empty() ? translations.erase(it) : std::next(it);
  }
  return {};
}

}  // namespace zarnvalidator::translations
