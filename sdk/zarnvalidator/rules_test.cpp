/*
 * Runs the built-in rule table one rule at a time, without a whole validator. Check fills a Level
 * with the value, the rule parameter and, when given, a Login as the parent, then calls the named
 * rule. Sibling-field rules look up their parameter among the parent's fields. The Describe
 * overloads give reflection each record's name and fields, and the field lookup, record emptiness
 * and record equality tests depend on them. The tests cover emptiness, length and numeric limits,
 * the text of non-text values, formats, uniqueness, values held in std::any, and durations.
 */
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <map>
#include <memory>

#include "sdk/zarnvalidator/validator.hpp"

namespace zarnvalidator {
namespace {

namespace chrono = platform::chrono;

struct Login {
  std::string User;
  std::string Password;
  int64_t Min = 0;
  int32_t Small = 0;
  std::string Owner;
};
// These field names are the names the sibling rules take as their parameter, for example eqfield
// with "Password".
inline auto Describe(const Login*) {
  return reflect::Record<Login>("test.Login", {reflect::F("User", &Login::User),
                                               reflect::F("Password", &Login::Password), reflect::F("Min", &Login::Min),
                                               reflect::F("Small", &Login::Small), reflect::F("Owner", &Login::Owner)});
}

struct Pair {
  int64_t A = 0;
  std::string B;
  bool operator==(const Pair&) const = default;
};
inline auto Describe(const Pair*) {
  return reflect::Record<Pair>("test.Pair", {reflect::F("A", &Pair::A), reflect::F("B", &Pair::B)});
}

// Fixed answers for the field context. Both name queries return name, which is "f" unless changed,
// and Parent is an empty Value unless Check sets one.
struct Level : FieldLevel {
  reflect::Value value, parent;
  std::string param, name = "f";
  const std::string& FieldName() const override { return name; }
  const std::string& Param() const override { return param; }
  reflect::Value Parent() const override { return parent; }
  const std::string& StructFieldName() const override { return name; }
  reflect::Value Value() const override { return value; }
};

// One rule on one value (the holding record optional).
template <class T>
bool Check(const std::string& rule, T value, const std::string& param = "", Login* parent = nullptr) {
  // A static inside a function template exists once per instantiation, so each value type T builds
  // its own copy of the table on its first call. An unknown rule name makes at() throw
  // std::out_of_range.
  static const auto rules = builtinRules();
  Level fl;
  fl.value = reflect::ValueOf(value);
  fl.param = param;
  // Without a parent, fl.parent stays a default Value, so sibling-field rules have no fields to
  // look up.
  if (parent) fl.parent = reflect::ValueOf(*parent);
  return rules.at(rule)(platform::context::Background(), fl);
}

TEST(Rules, TheTableHoldsFortyFour) { EXPECT_EQ(builtinRules().size(), 44u); }

TEST(Rules, EmptinessLengthAndNumbers) {
  std::shared_ptr<int64_t> absent;
  std::map<std::string, int64_t> noEntries;
  std::vector<int64_t> none, three = {1, 2, 3};
  // Zero values, false, empty text, null pointers, empty lists and empty maps count as absent. A
  // fixed-size array of zeros still passes. A record passes once any field is set, as in Pair{.B =
  // "x"}, and a non-null pointer passes even when it points to 0.
  EXPECT_FALSE(Check("required", int64_t{0}));
  EXPECT_FALSE(Check("required", false));
  EXPECT_FALSE(Check("required", std::string()));
  EXPECT_FALSE(Check("required", absent));
  EXPECT_FALSE(Check("required", none));
  EXPECT_FALSE(Check("required", noEntries));
  EXPECT_TRUE(Check("required", std::array<int64_t, 3>{0, 0, 0}));
  EXPECT_FALSE(Check("required", Pair{}));
  EXPECT_TRUE(Check("required", Pair{.B = "x"}));
  EXPECT_FALSE(Check("required", chrono::Time()));
  EXPECT_TRUE(Check("required", chrono::Time::Now()));
  EXPECT_TRUE(Check("required", std::make_shared<int64_t>(0)));

  EXPECT_TRUE(Check("min", std::string("héé"), "3"));
  EXPECT_FALSE(Check("max", std::string("héé"), "2"));
  EXPECT_TRUE(Check("min", int64_t{5}, "3"));
  EXPECT_FALSE(Check("min", 2.9, "3"));
  // On a list, min and len use the element count (three has 3), and a leading plus in "+3" still
  // parses as 3.
  EXPECT_TRUE(Check("min", three, "3"));
  EXPECT_TRUE(Check("len", three, "+3"));
  EXPECT_TRUE(Check("max", std::make_shared<int64_t>(100), "0"));  // a reference has length 0
  // The parameter must be a whole integer and nothing else. Letters, empty text, a fraction or a
  // trailing space make min fail.
  for (auto bad : {"x", "", "1.5", "3 "}) EXPECT_FALSE(Check("min", int64_t{5}, bad)) << bad;
  EXPECT_FALSE(Check("gt", int64_t{5}, "abc"));
  // The comparison rules read text as a number: "10" > 5 passes. Text that is not a number reads
  // as 0, so "abc" fails gt 5 and passes lt 1. Parameters may use a fraction or an exponent, as in
  // "2.5" and "7e0".
  EXPECT_TRUE(Check("gt", std::string("10"), "5"));
  EXPECT_FALSE(Check("gt", std::string("abc"), "5"));
  EXPECT_TRUE(Check("lt", std::string("abc"), "1"));
  EXPECT_TRUE(Check("gte", 2.5, "2.5"));
  EXPECT_TRUE(Check("lte", uint64_t{7}, "7e0"));
  EXPECT_FALSE(Check("gt", true, "0"));  // booleans read 0
}

TEST(Rules, TextViewsAndWords) {
  // eq, ne and contains compare the value's text form. For an int64 that form is "<int64 Value>",
  // so 5 differs from "5" but equals the placeholder and contains "int64". The format rules check
  // that same text: uri accepts it, while lowercase and email reject it.
  EXPECT_FALSE(Check("eq", int64_t{5}, "5"));  // not text: the placeholder
  EXPECT_TRUE(Check("ne", int64_t{5}, "5"));
  EXPECT_TRUE(Check("eq", std::string("5"), "5"));
  EXPECT_TRUE(Check("eq", int64_t{5}, "<int64 Value>"));
  EXPECT_TRUE(Check("uri", int64_t{5}));
  EXPECT_FALSE(Check("lowercase", int64_t{5}));
  EXPECT_FALSE(Check("email", int64_t{5}));
  EXPECT_TRUE(Check("contains", int64_t{5}, "int64"));

  // oneof splits its parameter on runs of whitespace, so tabs and double spaces both work, and it
  // matches case-sensitively. Numbers match by their full decimal text: 2.0 as "2", 1e21 with all
  // its digits, and the float 0.1 as its widened double 0.10000000149011612.
  EXPECT_TRUE(Check("oneof", std::string("green"), "red green blue"));
  EXPECT_FALSE(Check("oneof", std::string("Green"), "red green blue"));
  EXPECT_TRUE(Check("oneof", int64_t{2}, "1\t2  3"));
  EXPECT_TRUE(Check("oneof", 2.0, "1 2 3"));
  EXPECT_TRUE(Check("oneof", false, "true false"));
  EXPECT_TRUE(Check("oneof", 1e21, "1000000000000000000000"));
  EXPECT_TRUE(Check("oneof", 0.1f, "0.10000000149011612"));
}

TEST(Rules, SiblingFields) {
  // Min and Small both hold 10 but differ in width, so eqfield can tell a same-value check from a
  // same-type check.
  Login l{.User = "u", .Password = "secret", .Min = 10, .Small = 10, .Owner = "boss"};
  EXPECT_TRUE(Check("eqfield", std::string("secret"), "Password", &l));
  EXPECT_FALSE(Check("eqfield", std::string("other"), "Password", &l));
  // A missing sibling makes eqfield and gtfield fail and nefield pass. A text sibling reads as 0
  // in the ordering rules.
  EXPECT_FALSE(Check("eqfield", std::string("secret"), "Missing", &l));
  EXPECT_TRUE(Check("nefield", std::string("secret"), "Missing", &l));
  EXPECT_FALSE(Check("eqfield", int64_t{10}, "Small", &l));  // int64 against int32: different types
  EXPECT_TRUE(Check("eqfield", int64_t{10}, "Min", &l));
  EXPECT_TRUE(Check("gtfield", int64_t{11}, "Min", &l));
  EXPECT_FALSE(Check("gtfield", int64_t{10}, "Min", &l));
  EXPECT_TRUE(Check("ltefield", int32_t{10}, "Small", &l));
  EXPECT_FALSE(Check("gtfield", int64_t{11}, "Nope", &l));
  EXPECT_TRUE(Check("gtfield", int64_t{1}, "Owner", &l));  // "boss" reads 0
  // With no parent, eqfield fails even though the pointed-to value would match Min.
  EXPECT_TRUE(Check("eqfield", std::make_shared<int64_t>(10), "Min", nullptr) == false);
}

TEST(Rules, Formats) {
  // Each case runs one rule on a text. For datetime the parameter is a strftime-style layout such
  // as "%Y-%m-%d", and an empty parameter means the RFC 3339 form with an offset and an optional
  // fraction.
  struct Case {
    std::string rule, text, param;
    bool pass;
  };
  // Invalid calendar days are rejected in both datetime forms. uri accepts empty text and a bare
  // word, but rejects a leading colon, a scheme starting with a digit, a non-numeric port, a bad
  // percent escape and control bytes. ipv4 accepts the IPv4-mapped IPv6 form, which ipv6 rejects,
  // and ip rejects leading zeros, zone suffixes and octets over 255. lowercase and uppercase
  // accept digits and Cyrillic but not empty text. json accepts any value, including bare scalars
  // with surrounding spaces. A JWT's third part may be empty.
  const Case cases[] = {
      {"email", "a@b.cd", "", true},
      {"email", "a..b@c.de", "", true},
      {"email", "a@bcd", "", false},
      {"email", "a@b.cd\n", "", false},
      {"url", "http://x", "", true},
      {"url", "mailto:a@b.cd", "", false},
      {"url", "abc:8080", "", false},
      {"uri", "abc:8080", "", true},
      {"uri", "", "", true},
      {"uri", "word", "", true},
      {"uri", ":nope", "", false},
      {"uri", "a:b/c", "", true},
      {"uri", "1a:b", "", false},
      {"uri", "http://x:8o/", "", false},
      {"uri", "http://x/%zz", "", false},
      {"uri", "http://x/\x01", "", false},
      {"ipv4", "1.2.3.4", "", true},
      {"ipv4", "::ffff:1.2.3.4", "", true},
      {"ipv6", "1.2.3.4", "", false},
      {"ipv6", "::ffff:1.2.3.4", "", false},
      {"ipv6", "::1", "", true},
      {"ip", "01.2.3.4", "", false},
      {"ip", "fe80::1%eth0", "", false},
      {"ip", "256.1.1.1", "", false},
      {"lowercase", "abc1", "", true},
      {"lowercase", "", "", false},
      {"lowercase", "Abc", "", false},
      {"lowercase", "привет", "", true},
      {"uppercase", "123", "", true},
      {"uppercase", "ПРИВЕТ", "", true},
      {"alphaunicode", "Привет", "", true},
      {"alphaunicode", "abc1", "", false},
      {"alphaunicode", "", "", false},
      {"alphanumunicode", "x\u00B2", "", true},
      {"alphanumunicode", "a\xff", "", false},
      {"alpha", "Привет", "", false},
      {"alphanum", "abc123", "", true},
      {"contains", "anything", "", true},
      {"excludes", "anything", "", false},
      {"startswith", "prefix-x", "prefix", true},
      {"endswith", "x-suffix", "suffix", true},
      {"uuid", "0190F2C4-8A1B-7C3D-9E4F-0A1B2C3D4E5F", "", true},
      {"uuid4", "0190f2c4-8a1b-7c3d-9e4f-0a1b2c3d4e5f", "", false},
      {"uuid7", "0190f2c4-8a1b-7c3d-9e4f-0a1b2c3d4e5f", "", true},
      {"boolean", "TRUE", "", true},
      {"boolean", "0", "", true},
      {"boolean", "yes", "", false},
      {"datetime", "2024-05-01T10:20:30Z", "", true},
      {"datetime", "2024-05-01T10:20:30.5+02:00", "", true},
      {"datetime", "2024-02-30T10:20:30Z", "", false},
      {"datetime", "2024-05-01", "", false},
      {"datetime", "2024-02-29", "%Y-%m-%d", true},
      {"datetime", "2023-02-29", "%Y-%m-%d", false},
      {"datetime", "01/05/2024 23:59", "%d/%m/%Y %H:%M", true},
      {"json", "null", "", true},
      {"json", "1", "", true},
      {"json", " {\"k\": [1, 2]} ", "", true},
      {"json", "{k: 1}", "", false},
      {"json", "", "", false},
      {"jwt", "aa.bb.", "", true},
      {"jwt", "aa.bb", "", false},
      {"e164", "+14155552671", "", true},
      {"e164", "+0123", "", false},
      {"numeric", "-12", "", true},
      {"numeric", "1.5", "", false},
      {"number", "-1.5e3", "", true},
      {"number", "1.", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.rule, c.text, c.param), c.pass) << c.rule << " " << c.text;
  // On a real bool, boolean passes; on an integer it fails, even for 1, although the text "0"
  // passes.
  EXPECT_TRUE(Check("boolean", false));
  EXPECT_FALSE(Check("boolean", int64_t{1}));
}

TEST(Rules, Unique) {
  EXPECT_TRUE(Check("unique", std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(Check("unique", std::vector<int64_t>{1, 2, 1}));
  // Pointers are not followed, so two distinct pointers to 1 count as different, while records and
  // nested lists compare by content.
  EXPECT_TRUE(Check("unique",
                    std::vector<std::shared_ptr<int64_t>>{std::make_shared<int64_t>(1), std::make_shared<int64_t>(1)}));
  EXPECT_FALSE(Check("unique", std::vector<Pair>{{1, "a"}, {1, "a"}}));
  // A map passes even when two keys hold the same value. Text passes as well, so "aa" is not
  // checked letter by letter.
  EXPECT_TRUE(Check("unique", std::map<std::string, int64_t>{{"a", 1}, {"b", 1}}));
  EXPECT_TRUE(Check("unique", std::vector<int64_t>{}));
  EXPECT_TRUE(Check("unique", std::string("aa")));
  EXPECT_TRUE(Check("unique", std::vector<std::vector<int64_t>>{{1}, {2}}));
  EXPECT_FALSE(Check("unique", std::vector<std::vector<int64_t>>{{1}, {1}}));
}

// Both fields are std::any, so the sibling rules see whatever each one holds.
struct Holders {
  std::any A;
  std::any B;
};
inline auto Describe(const Holders*) {
  return reflect::Record<Holders>("test.Holders", {reflect::F("A", &Holders::A), reflect::F("B", &Holders::B)});
}

// Values held in an any-value holder compare as values of their own type.
TEST(Rules, HeldValuesCompareByTypeAndContent) {
  static const auto rules = builtinRules();
  // Puts a and b into one record, checks field A against sibling B, and requires nefield to give
  // the opposite answer every time.
  auto eqfield = [](std::any a, std::any b) {
    Holders h{std::move(a), std::move(b)};
    Level fl;
    fl.value = reflect::ValueOf(h.A);
    fl.parent = reflect::ValueOf(h);
    fl.param = "B";
    bool eq = rules.at("eqfield")(platform::context::Background(), fl);
    EXPECT_NE(eq, rules.at("nefield")(platform::context::Background(), fl));
    return eq;
  };
  struct Case {
    const char* name;
    std::any a, b;
    bool equal;
  };
  // The same instant shown in another zone still compares equal, so times compare by instant
  // rather than by zone.
  const auto when = chrono::Time::Unix(1'700'000'000, 0);
  // Values of different types never compare equal, even int64 1 against int32 1. Two empty holders
  // are equal, but an empty holder differs from a held 0. A type reflection has no description
  // for, such as vector<char>, is unequal even to an identical copy.
  std::vector<Case> cases = {
      {"int64", int64_t{1}, int64_t{1}, true},
      {"int64 differs", int64_t{1}, int64_t{2}, false},
      {"int64 and int32", int64_t{1}, int32_t{1}, false},
      {"text", std::string("a"), std::string("a"), true},
      {"boolean", true, true, true},
      {"time in two zones", when, when.In(chrono::Location::Fixed("X", 3600)), true},
      {"duration", std::chrono::nanoseconds(5), std::chrono::nanoseconds(5), true},
      {"record", Pair{1, "a"}, Pair{1, "a"}, true},
      {"list", std::vector<int64_t>{1, 2}, std::vector<int64_t>{1, 2}, true},
      {"both empty", std::any(), std::any(), true},
      {"one empty", std::any(), int64_t{0}, false},
      {"undescribed type", std::vector<char>{'a'}, std::vector<char>{'a'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(eqfield(c.a, c.b), c.equal) << c.name;

  // unique applies the same equality to held values: a repeated int64 or text fails, while int64
  // 1, int32 1 and "1" are three different values.
  EXPECT_FALSE(Check("unique", std::vector<std::any>{int64_t{1}, int64_t{1}}));
  EXPECT_FALSE(Check("unique", std::vector<std::any>{std::string("x"), int64_t{1}, std::string("x")}));
  EXPECT_TRUE(Check("unique", std::vector<std::any>{int64_t{1}, int32_t{1}, std::string("1")}));
  EXPECT_TRUE(Check("unique", std::vector<std::any>{std::any(), int64_t{0}}));
}

// A duration reads as its signed count of nanoseconds in every rule.
TEST(Rules, DurationsReadAsNanoseconds) {
  using namespace std::chrono_literals;
  struct Case {
    const char* rule;
    std::chrono::nanoseconds value;
    const char* param;
    bool pass;
  };
  // For example, 1ms is 1,000,000 ns, so gte "1e6" passes. 1us is 1000 ns, so oneof "1" fails. len
  // reads the same count, so 7ns has length 7.
  for (const auto& c : std::vector<Case>{{"gt", 5s, "0", true},
                                         {"gt", 0s, "0", false},
                                         {"lt", -1ns, "0", true},
                                         {"min", 1000ns, "1000", true},
                                         {"min", 999ns, "1000", false},
                                         {"max", 2s, "2000000000", true},
                                         {"len", 7ns, "7", true},
                                         {"gte", 1ms, "1e6", true},
                                         {"oneof", 1000ns, "10 1000", true},
                                         {"oneof", 1us, "1", false},
                                         {"required", 0s, "", false},
                                         {"required", 1ns, "", true}}) {
    EXPECT_EQ(Check(c.rule, c.value, c.param), c.pass) << c.rule << " " << c.value.count() << " " << c.param;
  }
}

}  // namespace
}  // namespace zarnvalidator
