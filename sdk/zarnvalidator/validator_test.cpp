/*
 * Tests the validator on records described through reflect::Record: tag parsing, nested records
 * and dive into lists, json names in messages, rule and alias registration, concurrent use, and
 * errors that keep copies of the failed values. Each test makes its own validator with New. Where
 * Config is checked, the test first registers the contact alias. Failures are read back through
 * ValidationErrors and compared as "namespace tag message" lines.
 */
#include "sdk/zarnvalidator/validator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace zarnvalidator {
namespace {

using ::testing::ElementsAre;
// One background context is passed to every Struct call.
const auto bg = platform::context::Background();

struct Database {
  std::string Host;
  int64_t Port = 0;
};
// The pointer argument only selects the overload for Database. Host is required, and Port has no
// rule.
inline auto Describe(const Database*) {
  return reflect::Record<Database>("test.Database", {reflect::F("Host", &Database::Host, R"(validate:"required")"),
                                                     reflect::F("Port", &Database::Port)});
}

struct Item {
  std::string Name;
};
inline auto Describe(const Item*) {
  return reflect::Record<Item>("test.Item", {reflect::F("Name", &Item::Name, R"(validate:"required")")});
}

struct Config {
  std::string Name;
  std::string Code;
  std::string Spaced;
  std::string Piped;
  int64_t Port = 0;
  Database DB;
  Database Checked;
  std::vector<Item> Plain;
  std::vector<Item> Items;
  std::vector<std::string> Emails;
  std::vector<std::string> Others;
  std::string Owner;
  std::string Dashed;
  std::string Optioned;
  std::string Contact;
  std::string hidden;
  std::string Skipped;
};
// Fields are listed in declaration order. The expected errors below come in this same order.
inline auto Describe(const Config*) {
  using reflect::F;
  return reflect::Record<Config>(
      "test.Config",
      {F("Name", &Config::Name, R"(json:"name,omitempty" validate:"required,min=3")"),
       F("Code", &Config::Code, R"(validate:"omitempty,min=3")"),
       F("Spaced", &Config::Spaced, R"(validate:"min = 3 ,  max=2  ")"),
       F("Piped", &Config::Piped, R"(validate:"email|url")"),
       F("Port", &Config::Port, R"(json:"port" validate:"gte=1,lte=65535")"), F("DB", &Config::DB),
       F("Checked", &Config::Checked, R"(validate:"required")"), F("Plain", &Config::Plain),
       F("Items", &Config::Items, R"(validate:"dive")"), F("Emails", &Config::Emails, R"(validate:"min=1,dive,email")"),
       F("Others", &Config::Others, R"(validate:"dive,nefield=Owner")"), F("Owner", &Config::Owner),
       F("Dashed", &Config::Dashed, R"(json:"-" validate:"required")"),
       F("Optioned", &Config::Optioned, R"(json:",omitempty" validate:"required")"),
       F("Contact", &Config::Contact, R"(validate:"contact")"), F("hidden", &Config::hidden, R"(validate:"required")"),
       F("Skipped", &Config::Skipped, R"(validate:"-")")});
}

// This Config passes every rule once "contact" is registered. Plain holds an empty Name, but Plain
// has no dive, so its elements are not checked. Code, hidden and Skipped are empty and still pass.
Config Valid() {
  return Config{.Name = "abc",
                .Spaced = "ab",
                .Port = 80,
                .DB = {"db", 0},
                .Checked = {"x", 0},
                .Plain = {{""}},
                .Items = {{"a"}, {"b"}},
                .Emails = {"a@b.cd"},
                .Others = {"x"},
                .Owner = "boss",
                .Dashed = "d",
                .Optioned = "o",
                .Contact = "a@b.cd"};
}

// A nil error gives an empty list. Any error that is not a ValidationErrors fails the test and
// also gives an empty list.
ValidationErrors Errors(Validator& v, Config& c) {
  auto err = v.Struct(bg, c);
  if (!err) return {};
  auto* errs = platform::errors::As<ValidationErrors>(err);
  EXPECT_NE(errs, nullptr) << err.Message();
  return errs ? *errs : ValidationErrors{};
}

// Each error becomes one line of namespace, tag and message, so a whole run can be compared with
// ElementsAre.
std::vector<std::string> Summary(const ValidationErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Namespace() + " " + e.Tag() + " " + e.Error());
  return out;
}

// A null shared_ptr and an empty reflect::Value pass with no error. An int, a vector of records
// and a pointer to a pointer are rejected.
TEST(Validator, ValidRecordsAndWhatIsNotARecord) {
  auto v = New();
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_FALSE((*v)->RegisterAlias("contact", "email|url"));
  Config ok = Valid();
  EXPECT_FALSE((*v)->Struct(bg, ok));
  std::shared_ptr<Config> absent;
  EXPECT_FALSE((*v)->Struct(bg, absent));
  EXPECT_FALSE((*v)->StructValue(bg, reflect::Value()));
  int64_t n = 1;
  std::vector<Config> list;
  auto nested = std::make_shared<std::shared_ptr<Config>>(std::make_shared<Config>(Valid()));
  for (auto err : {(*v)->Struct(bg, n), (*v)->Struct(bg, list), (*v)->Struct(bg, nested)}) {
    EXPECT_EQ(err.Message(), "expected struct or pointer to struct");
  }
}

// Going by the expected list, messages use the json name when it has one: "name" and "port".
// Dashed has json "-" and Optioned has an empty json name, so both use the field name. Code is
// empty under omitempty and gives no error. The lower-case field hidden gives none either.
TEST(Validator, TagsTraversalAndDive) {
  auto v = New();
  ASSERT_TRUE(v);
  ASSERT_FALSE((*v)->RegisterAlias("contact", "email|url"));
  Config c = Valid();
  c.Name = "";
  c.Code = "";
  c.Spaced = "abcd";
  c.Port = 0;
  c.DB.Host = "";
  c.Checked = {"", 5432};  // tagged and not empty: its own fields are not checked
  c.Items = {{"a"}, {""}};
  c.Emails = {"a@b.cd", "x"};
  c.Others = {"ok", "boss"};
  c.Dashed = "";
  c.Optioned = "";
  c.Contact = "neither";
  c.hidden = "";
  auto errs = Errors(**v, c);
  EXPECT_THAT(Summary(errs),
              ElementsAre("Name required name is required", "Name min name must be at least 3",
                          "Spaced max Spaced must be at most 2", "Port gte port must be greater than or equal to 1",
                          "DB.Host required Host is required", "Items[1].Name required Name is required",
                          "Emails[1] email Emails[1] must be a valid email address",
                          "Others[1] nefield Others[1] must not equal Owner", "Dashed required Dashed is required",
                          "Optioned required Optioned is required", "Contact contact Contact failed on contact"));
  // Namespace is "Items[1].Name", but Field keeps only the last segment.
  EXPECT_EQ(errs[5].Field(), "Name");
  EXPECT_EQ(errs[6].Field(), "Emails[1]");
  // The email rule takes no parameter.
  EXPECT_EQ(errs[6].Param(), "");
  // A tag that is an alias has no Russian text, so the generic "failed on" message comes back.
  EXPECT_EQ(errs.ByNamespace("Contact").First().Translate("ru"), "Contact failed on contact");

  c = Valid();
  c.Emails = {};
  c.Contact = "https://example.com";
  // An empty Emails fails min=1 before dive reaches any element. A URL passes the second
  // alternative of "contact".
  EXPECT_THAT(Summary(Errors(**v, c)), ElementsAre("Emails min Emails must be at least 1"));
}

TEST(Validator, RegistrationRules) {
  auto v = New();
  ASSERT_TRUE(v);
  Handler never = [](const Context&, const FieldLevel&) { return false; };
  EXPECT_EQ((*v)->RegisterRule("", never).Message(), "rule name cannot be empty");
  for (const char* reserved : {"omitempty", "omitzero", "dive", "-"}) {
    EXPECT_EQ((*v)->RegisterRule(reserved, never).Message(),
              std::string("cannot register rule with reserved name: ") + reserved);
  }
  EXPECT_EQ((*v)->RegisterAlias("", "a").Message(), "alias name cannot be empty");
  EXPECT_EQ((*v)->RegisterAlias("a", "").Message(), "tags cannot be empty");
  // An option that fails makes New fail, with "option: " put before its message.
  auto failing = New({[](Validator&) { return platform::errors::New("no"); }});
  EXPECT_EQ(failing.error().Message(), "option: no");

  // Described types keep the handlers resolved then; later types see the new rule.
  ASSERT_FALSE((*v)->RegisterAlias("contact", "email|url"));
  Config c = Valid();
  EXPECT_FALSE((*v)->Struct(bg, c));
  // Config's handlers were resolved by the Struct call above. Replacing "min" now changes only the
  // lookup made around dive.
  ASSERT_FALSE((*v)->RegisterRule("min", never));
  // Only the rules around "dive" are looked up again.
  EXPECT_THAT(Summary(Errors(**v, c)), ElementsAre("Emails min Emails must be at least 1"));
  // Here "min" is replaced before Config is first checked, so Name's min=3 also uses the handler
  // that always fails.
  auto fresh = New();
  ASSERT_FALSE((*fresh)->RegisterRule("min", never));
  ASSERT_FALSE((*fresh)->RegisterAlias("contact", "email|url"));
  EXPECT_THAT(Summary(Errors(**fresh, c)),
              ElementsAre("Name min name must be at least 3", "Emails min Emails must be at least 1"));

  // Aliases of aliases, and one that reaches itself ends as a failure.
  auto w = New();
  // An alias that names itself is accepted when registered.
  ASSERT_FALSE((*w)->RegisterAlias("loop", "loop"));
  ASSERT_FALSE((*w)->RegisterAlias("short", "min=1,max=3"));
  // "abc" has length 3, which is within min=1,max=3, so "short" passes. "abcd" has length 4 and
  // fails all three alternatives.
  ASSERT_FALSE((*w)->RegisterAlias("contact", "loop|nosuchrule|short"));
  c.Contact = "abc";
  EXPECT_THAT(Summary(Errors(**w, c)), ElementsAre());
  c.Contact = "abcd";
  EXPECT_THAT(Summary(Errors(**w, c)), ElementsAre("Contact contact Contact failed on contact"));
}

// Four threads each check 300 records. Thread 0 registers a new rule every 50 rounds while the
// others keep validating.
TEST(Validator, ConcurrentUse) {
  auto v = New();
  ASSERT_TRUE(v);
  ASSERT_FALSE((*v)->RegisterAlias("contact", "email|url"));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        Config c = Valid();
        // Even i gives Port 0, which fails gte=1. Odd i gives Port 1, which passes.
        c.Port = i % 2;
        auto err = (*v)->Struct(bg, c);
        EXPECT_EQ(static_cast<bool>(err), i % 2 == 0);
        if (t == 0 && i % 50 == 0) (void)(*v)->RegisterRule("extra" + std::to_string(i), nullptr);
      }
    });
  }
}

struct Limits {
  std::string Name;
  int64_t Port = 0;
  std::vector<std::string> Hosts;
  Database DB;
  std::chrono::nanoseconds Timeout{0};
};
// With the values used below, all five rules fail. Name "abc" is shorter than 5, -1 is below 1,
// {"h1"} has one item against min=3, DB is not equal to Name, and -3ns is not above 0.
inline auto Describe(const Limits*) {
  using reflect::F;
  return reflect::Record<Limits>(
      "test.Limits",
      {F("Name", &Limits::Name, R"(validate:"min=5")"), F("Port", &Limits::Port, R"(validate:"gte=1")"),
       F("Hosts", &Limits::Hosts, R"(validate:"min=3")"), F("DB", &Limits::DB, R"(validate:"eqfield=Name")"),
       F("Timeout", &Limits::Timeout, R"(validate:"gt=0")")});
}

// An error keeps a copy of the value that failed: the record may change or go away.
TEST(Validator, ErrorsOwnTheFailedValues) {
  auto v = New();
  ASSERT_TRUE(v);
  ValidationErrors errs;
  {
    // Limits{"abc", -1, {"h1"}, {"db", 5}, -3ns} gives five errors, one per field.
    auto record = std::make_unique<Limits>(Limits{"abc", -1, {"h1"}, {"db", 5}, std::chrono::nanoseconds(-3)});
    auto err = (*v)->Struct(bg, *record);
    ASSERT_TRUE(err);
    errs = *platform::errors::As<ValidationErrors>(err);
    *record = Limits{"changed", 99, {"a", "b", "c", "d"}, {"x", 1}, std::chrono::nanoseconds(1)};
  }  // the record is gone
  ASSERT_EQ(errs.size(), 5u);
  // Value() holds a std::any of the field's own type. That is why each any_cast names the declared
  // type.
  EXPECT_EQ(std::any_cast<std::string>(errs[0].Value()), "abc");
  EXPECT_EQ(std::any_cast<int64_t>(errs[1].Value()), -1);
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(errs[2].Value()), std::vector<std::string>{"h1"});
  EXPECT_EQ(std::any_cast<Database>(errs[3].Value()).Host, "db");
  EXPECT_EQ(std::any_cast<std::chrono::nanoseconds>(errs[4].Value()).count(), -3);
  EXPECT_EQ(errs[0].Translate("en"), "Name must be at least 5");
  // Translate with a language gives the same text as TranslateWith given a null translator.
  EXPECT_EQ(errs[1].Translate("ru"), errs[1].TranslateWith(nullptr, "ru"));
  EXPECT_FALSE(errs[1].Translate("ru").empty());
  EXPECT_EQ(errs[4].Error(), "Timeout must be greater than 0");
  auto copy = errs;  // copies share nothing with the record either
  errs.clear();
  EXPECT_EQ(std::any_cast<std::string>(copy[0].Value()), "abc");
}

}  // namespace
}  // namespace zarnvalidator
