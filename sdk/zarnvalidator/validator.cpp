/*
 * Builds validators and registers rules on them. New installs the built-in rules and default
 * translations, then applies options in order, stopping at the first that fails. RegisterRule
 * replaces any rule of the same name under the exclusive lock, and RegisterAlias builds a rule
 * from existing ones looked up at call time.
 */
#include "sdk/zarnvalidator/validator.hpp"

#include <mutex>

namespace zarnvalidator {

namespace errors = platform::errors;

std::expected<std::unique_ptr<Validator>, Error> New(std::vector<Option> options) {
  auto v = std::make_unique<Validator>();
  v->rules = builtinRules();
  v->translationManager = translations::NewManager();
  if (auto err = v->translationManager->LoadDefault())
    return std::unexpected(errors::Wrap("translations.LoadDefault", err));
  for (const auto& option : options) {
    if (auto err = option(*v)) return std::unexpected(errors::Wrap("option", err));
  }
  return v;
}

Error Validator::RegisterRule(const std::string& name, Handler handler) {
  if (name.empty()) return errors::New("rule name cannot be empty");
  // These names are markers the walk skips, so a rule under one would never run.
  if (name == "dive" || name == "omitempty" || name == "omitzero" || name == "-") {
    return errors::New("cannot register rule with reserved name: " + name);
  }
  std::unique_lock lock(rulesMutex);
  rules[name] = std::move(handler);
  return {};
}

namespace {

// A fresh accessor for one part of an alias.
struct aliasFieldLevel final : FieldLevel {
  // Refers to the caller's accessor, valid only during the alias rule's call.
  const FieldLevel& outer;
  std::string param;
  aliasFieldLevel(const FieldLevel& o, std::string p) : outer(o), param(std::move(p)) {}
  const std::string& FieldName() const override { return outer.FieldName(); }
  const std::string& Param() const override { return param; }
  reflect::Value Parent() const override { return outer.Parent(); }
  const std::string& StructFieldName() const override { return outer.StructFieldName(); }
  reflect::Value Value() const override { return outer.Value(); }
};

// Empty pieces are dropped, so "email||url" gives two alternatives.
std::vector<std::string> Pieces(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    std::string piece = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

Error Validator::RegisterAlias(const std::string& alias, const std::string& tags) {
  if (alias.empty()) return errors::New("alias name cannot be empty");
  if (tags.empty()) return errors::New("tags cannot be empty");
  auto alternatives = Pieces(tags, '|');
  // An alias that reaches itself would recurse without end: a depth bound makes it fail instead.
  return RegisterRule(alias, [this, alternatives](const Context& ctx, const FieldLevel& fl) {
    // The depth count is per thread and shared by every alias rule, so nested aliases more than 32
    // deep fail too.
    thread_local int depth = 0;
    if (depth > 32) return false;
    ++depth;
    bool passed = false;
    for (const auto& alternative : alternatives) {
      bool all = true;
      for (const auto& part : Pieces(alternative, ',')) {
        size_t eq = part.find('=');
        Handler rule = lookupRule(part.substr(0, eq));
        aliasFieldLevel sub(fl, eq == std::string::npos ? "" : part.substr(eq + 1));
        // An unknown rule name fails its alternative, unlike in tags, where unknown names are
        // ignored.
        if (!rule || !rule(ctx, sub)) {
          all = false;
          break;
        }
      }
      if (all) {
        passed = true;
        break;
      }
    }
    --depth;
    return passed;
  });
}

}  // namespace zarnvalidator
