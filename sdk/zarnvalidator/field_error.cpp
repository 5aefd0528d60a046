#include "sdk/zarnvalidator/field_error.hpp"

namespace zarnvalidator {

std::optional<std::string> RenderTemplate(std::string_view tmpl, std::string_view field, std::string_view param,
                                          std::string_view value) {
  std::string out;
  out.reserve(tmpl.size() + field.size() + param.size());
  for (size_t i = 0; i < tmpl.size();) {
    size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view action = tmpl.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action == ".Field") {
      out.append(field);
    } else if (action == ".Param") {
      out.append(param);
    } else if (action == ".Value") {
      out.append(value);
    } else {
      return std::nullopt;
    }
    i = close + 2;
  }
  return out;
}

std::string FieldError::defaultMessage() const {
  std::string out = name() + " failed on " + tag;
  if (!param.empty()) out += "=" + param;
  return out;
}

std::string FieldError::TranslateWith(const Manager* manager, const Language& lang) const {
  const Manager* store = manager ? manager : translationManager.get();
  if (store) {
    auto [tmpl, found] = store->Get(tag, lang);
    if (found) {
      if (auto text = RenderTemplate(tmpl, name(), param, valueText)) return *text;
    }
  }
  return defaultMessage();
}

std::string ValidationErrors::Error() const {
  std::string out;
  for (const auto& fe : *this) {
    if (!out.empty()) out += "; ";
    out += fe.Error();
  }
  return out;
}

std::map<std::string, std::string> ValidationErrors::TranslateWith(const Manager* manager, const Language& lang) const {
  std::map<std::string, std::string> out;
  for (const auto& fe : *this)
    out[fe.Namespace().empty() ? fe.Field() : fe.Namespace()] = fe.TranslateWith(manager, lang);
  return out;
}

std::string ValidationErrors::TranslateFirstWith(const Manager* manager, const Language& lang) const {
  return empty() ? "" : front().TranslateWith(manager, lang);
}

ValidationErrors ValidationErrors::ByField(const std::string& name) const {
  ValidationErrors out;
  for (const auto& fe : *this) {
    if (fe.Field() == name || fe.JSONName() == name) out.push_back(fe);
  }
  return out;
}

ValidationErrors ValidationErrors::ByNamespace(const std::string& path) const {
  ValidationErrors out;
  for (const auto& fe : *this) {
    if (fe.Namespace() == path) out.push_back(fe);
  }
  return out;
}

}  // namespace zarnvalidator
