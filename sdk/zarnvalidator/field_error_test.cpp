#include "sdk/zarnvalidator/field_error.hpp"

#include <gtest/gtest.h>

namespace zarnvalidator {
namespace {

std::shared_ptr<Manager> Defaults() {
  auto m = translations::NewManager();
  EXPECT_FALSE(m->LoadDefault());
  return m;
}

TEST(FieldError, MessagesAndFallbacks) {
  auto m = Defaults();
  FieldError required("Port", "port", "required", "", 0, "0", "Config.Port", m);
  FieldError min("Port", "port", "min", "1", 0, "0", "Config.Port", m);
  FieldError noStore("Port", "port", "min", "1", 0, "0", "Config.Port", nullptr);
  auto empty = translations::NewManager();

  EXPECT_EQ(min.Error(), "port must be at least 1");
  EXPECT_EQ(noStore.Error(), "port failed on min=1");
  EXPECT_EQ(required.Translate("ru"), "port обязательное поле");
  EXPECT_EQ(required.Translate("de"), "port is required");
  EXPECT_EQ(required.TranslateWith(empty.get(), "en"), "port failed on required");
  EXPECT_EQ(noStore.TranslateWith(m.get(), "ru"), "port должно быть не менее 1");

  FieldError unnamed("Port", "", "required", "", 0, "0", "Config.Port", m);
  EXPECT_EQ(unnamed.Error(), "Port is required");

  // Templates: the three markers, blanks inside braces, and what cannot be read.
  auto custom = translations::NewManager();
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"{{.Field}}={{.Value}} ({{ .Param }})", "port=70000 (65535)"},
      {"no markers at all", "no markers at all"},
      {"{{.Other}} is wrong", "port failed on max=65535"},
      {"{{.Field}} unclosed {{", "port failed on max=65535"},
      {"{{ .Field", "port failed on max=65535"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(custom->Register("max", "en", c.tmpl));
    FieldError max("Port", "port", "max", "65535", 70000, "70000", "Config.Port", custom);
    EXPECT_EQ(max.Error(), c.want) << c.tmpl;
  }
}

TEST(ValidationErrors, Lists) {
  auto m = Defaults();
  ValidationErrors errs = {
      FieldError("Port", "port", "min", "1", 0, "0", "Config.Port", m),
      FieldError("Port", "port", "required", "", 0, "0", "Config.Port", m),
      FieldError("Host", "host", "required", "", std::string(), "", "Config.Host", m),
      FieldError("Emails[1]", "emails[1]", "email", "", std::string("x"), "x", "Config.Emails[1]", m),
  };
  EXPECT_TRUE(errs.HasErrors());
  EXPECT_EQ(errs.Error(),
            "port must be at least 1; port is required; host is required; emails[1] must be a valid email address");
  auto ru = errs.Translate("ru");
  EXPECT_EQ(ru.size(), 3u);
  EXPECT_EQ(ru.at("Config.Port"), "port обязательное поле");  // the later of the two
  EXPECT_EQ(errs.TranslateFirst("en"), "port must be at least 1");
  EXPECT_EQ(errs.ByField("port").size(), 2u);
  EXPECT_EQ(errs.ByField("Host").size(), 1u);
  EXPECT_EQ(errs.ByField("Config.Host").size(), 0u);
  EXPECT_EQ(errs.ByNamespace("Config.Emails[1]").First().Field(), "Emails[1]");

  ValidationErrors none;
  EXPECT_FALSE(none.HasErrors());
  EXPECT_EQ(none.Error(), "");
  EXPECT_EQ(none.TranslateFirst("en"), "");
  EXPECT_EQ(none.First().Error(), " failed on ");

  // No namespace: keyed by the field.
  ValidationErrors bare = {FieldError("Port", "", "required", "", 0, "0", "", m)};
  EXPECT_EQ(bare.Translate("en").at("Port"), "Port is required");
  // As an error value.
  auto err = platform::errors::Of(errs);
  EXPECT_EQ(platform::errors::As<ValidationErrors>(err)->size(), 4u);
  EXPECT_EQ(err.Message(), errs.Error());
}

}  // namespace
}  // namespace zarnvalidator
