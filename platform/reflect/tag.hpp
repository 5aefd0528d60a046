// Field tags in the usual form: space-separated key:"value" pairs, values in
// double quotes with backslash escapes.
//
//   Tag t(R"(env:"API_URL" validate:"required,url")");
//   t.Get("env");          // "API_URL"
//   t.Lookup("json");      // std::nullopt: absent, unlike present-but-empty
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::reflect {

class Tag {
 public:
  Tag() = default;
  explicit Tag(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  std::optional<std::string> Lookup(std::string_view key) const;
  std::string Get(std::string_view key) const { return Lookup(key).value_or(""); }

 private:
  std::string text_;
};

}  // namespace platform::reflect
