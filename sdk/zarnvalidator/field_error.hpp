// What the validator reports: one FieldError per failed rule, all of one call
// together as ValidationErrors. Messages are rendered from the templates of a
// translations::Manager ({{.Field}}, {{.Param}}, {{.Value}}), falling back to
// English, then to "<field> failed on <tag>[=<param>]".
//
//   for (const auto& fe : errs) log(fe.Namespace(), fe.Translate("ru"));
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/zarnvalidator/translations/translations.hpp"

namespace zarnvalidator {

using translations::Language;
using translations::Manager;

class FieldError {
 public:
  FieldError() = default;
  FieldError(std::string field, std::string jsonName, std::string tag, std::string param, std::any value,
             std::string valueText, std::string ns, std::shared_ptr<const Manager> manager)
      : field(std::move(field)),
        jsonName(std::move(jsonName)),
        tag(std::move(tag)),
        param(std::move(param)),
        value(std::move(value)),
        valueText(std::move(valueText)),
        namespace_(std::move(ns)),
        translationManager(std::move(manager)) {}

  const std::string& Field() const { return field; }
  const std::string& JSONName() const { return jsonName; }
  const std::string& Tag() const { return tag; }
  const std::string& Param() const { return param; }
  const std::string& Namespace() const { return namespace_; }
  const std::any& Value() const { return value; }

  // The English message.
  std::string Error() const { return TranslateWith(nullptr, "en"); }
  std::string Translate(const Language& lang) const { return TranslateWith(nullptr, lang); }
  // With `manager` (nullptr: the one of the validator that made the error).
  std::string TranslateWith(const Manager* manager, const Language& lang) const;

 private:
  std::string defaultMessage() const;
  const std::string& name() const { return jsonName.empty() ? field : jsonName; }

  std::string field;
  std::string jsonName;
  std::string tag;
  std::string param;
  std::any value;
  std::string valueText;  // the value's plain text form, for {{.Value}}
  std::string namespace_;
  std::shared_ptr<const Manager> translationManager;
};

class ValidationErrors : public std::vector<FieldError> {
 public:
  using std::vector<FieldError>::vector;

  // Every English message, joined with "; ".
  std::string Error() const;
  std::string Message() const { return Error(); }  // as a platform::errors payload
  bool HasErrors() const { return !empty(); }
  // Namespace (or field) to message; the later of two on one key stays.
  std::map<std::string, std::string> Translate(const Language& lang) const { return TranslateWith(nullptr, lang); }
  std::map<std::string, std::string> TranslateWith(const Manager* manager, const Language& lang) const;
  std::string TranslateFirst(const Language& lang) const { return TranslateFirstWith(nullptr, lang); }
  std::string TranslateFirstWith(const Manager* manager, const Language& lang) const;
  ValidationErrors ByField(const std::string& name) const;
  ValidationErrors ByNamespace(const std::string& path) const;
  FieldError First() const { return empty() ? FieldError() : front(); }
};

// Fills {{.Field}}, {{.Param}} and {{.Value}} (blanks inside the braces
// allowed); nullopt for any other action or an unclosed "{{".
std::optional<std::string> RenderTemplate(std::string_view tmpl, std::string_view field, std::string_view param,
                                          std::string_view value);

}  // namespace zarnvalidator
