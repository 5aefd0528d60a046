/*
 * Tests the loader against sample records described with platform::reflect: Settings nests
 * Section, which nests Deep, and adds pointer, integer, boolean, floating and tagged fields. Most
 * tests replace the process environment with a map through WithEnvLookup. They write dotenv or
 * config files into the test temp directory and compare filled fields or the full wrapped error
 * text.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>

#include "sdk/zarnconfig/config.hpp"

namespace sample {

namespace r = platform::reflect;

struct Deep {
  std::string Leaf;
};
// Each Describe gives the record's name and lists its fields with their tag strings.
inline auto Describe(const Deep*) { return r::Record<Deep>("sample.Deep", {r::F("Leaf", &Deep::Leaf)}); }

// Covers a nested record, an optional int64, JSON-encoded list and map, and a duration.
struct Section {
  Deep Inner;
  int32_t Count = 0;
  std::optional<int64_t> MaybeLimit;
  std::vector<std::string> Tags;
  std::map<std::string, int> Weights;
  std::chrono::nanoseconds Timeout{0};
};
inline auto Describe(const Section*) {
  return r::Record<Section>(
      "sample.Section", {r::F("Inner", &Section::Inner), r::F("Count", &Section::Count),
                         r::F("MaybeLimit", &Section::MaybeLimit), r::F("Tags", &Section::Tags),
                         r::F("Weights", &Section::Weights, R"(toml:"weights")"), r::F("Timeout", &Section::Timeout)});
}

// Ref points to a record, Skipped is excluded by env:"-", and Named reads variable CUSTOM. Port,
// Debug, Ratio and Named have defaults, so with no variable and no file they are filled instead of
// reported as required.
struct Settings {
  Section Outer;
  std::shared_ptr<Deep> Ref;
  uint16_t Port = 0;
  bool Debug = false;
  double Ratio = 0;
  std::string Skipped;
  std::string hidden;
  std::string Named;
};
inline auto Describe(const Settings*) {
  return r::Record<Settings>(
      "sample.Settings",
      {r::F("Outer", &Settings::Outer, R"(yaml:"outer")"), r::F("Ref", &Settings::Ref),
       r::F("Port", &Settings::Port, R"(envDefault:"8080")"), r::F("Debug", &Settings::Debug, R"(envDefault:"false")"),
       r::F("Ratio", &Settings::Ratio, R"(envDefault:"0.5")"), r::F("Skipped", &Settings::Skipped, R"(env:"-")"),
       r::F("hidden", &Settings::hidden), r::F("Named", &Settings::Named, R"(env:"CUSTOM" envDefault:"x")")});
}

// Carries validate rules; the json tag makes validation messages name Port as port.
struct Checked {
  uint16_t Port = 0;
  std::string Mode;
};
inline auto Describe(const Checked*) {
  return r::Record<Checked>("sample.Checked", {r::F("Port", &Checked::Port, R"(json:"port" validate:"gte=1024")"),
                                               r::F("Mode", &Checked::Mode, R"(validate:"oneof=fast safe")")});
}
}  // namespace sample

namespace zarnconfig {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so later changes to the caller's map do not reach the lookup.
Option Lookup(Env env) {
  return WithEnvLookup([env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

std::string WriteTemp(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path) << content;
  return path;
}

// Records each message as "level text", formatted into a 1024-byte buffer, so longer messages are
// cut.
struct RecordingLogger : Logger {
  std::vector<std::string> lines;
  void Log(const char* level, const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    lines.push_back(std::string(level) + " " + buf);
  }
  void Debug(const char* f, ...) override {
    va_list a;
    va_start(a, f);
    Log("debug", f, a);
    va_end(a);
  }
  void Error(const char* f, ...) override {
    va_list a;
    va_start(a, f);
    Log("error", f, a);
    va_end(a);
  }
  void Info(const char* f, ...) override {
    va_list a;
    va_start(a, f);
    Log("info", f, a);
    va_end(a);
  }
  void Warn(const char* f, ...) override {
    va_list a;
    va_start(a, f);
    Log("warn", f, a);
    va_end(a);
  }
};

// Baseline values for every Section field; REF is never read, because each test that uses this map
// either erases it or sets Ref first.
const Env kFull = {
    {"OUTER__INNER__LEAF", "deep"},          {"OUTER__COUNT", "-3"},           {"OUTER__MAYBELIMIT", "7"},
    {"OUTER__TAGS", R"(["a","b"])"},         {"OUTER__WEIGHTS", R"({"x":1})"}, {"OUTER__TIMEOUT", "1m30s"},
    {"REF", "ignored: a set reference only"}};

// First run: Ref is unset and REF is absent, so Ref is required even though REF__LEAF is given.
TEST(Loader, SectionsReferencesListsDictionariesDurations) {
  Env env = kFull;
  env.erase("REF");
  env["REF__LEAF"] = "via ref";
  auto s = Parse<sample::Settings>({Lookup(env)});
  // An unset section reference is a leaf and REF is not given: required.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "parseTarget: walkStruct: zarnconfig: field Ref (env REF): required value not set");

  // Second run: Ref is allocated beforehand, so REF__LEAF fills it. Port, Ratio and Named come
  // from defaults, and 1m30s equals 90 seconds.
  sample::Settings pre;
  pre.Ref = std::make_shared<sample::Deep>();  // a set reference is followed into its record
  auto err = ParseInto(platform::reflect::ValueOf(pre), {Lookup(env)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(pre.Outer.Inner.Leaf, "deep");
  EXPECT_EQ(pre.Outer.Count, -3);
  EXPECT_EQ(pre.Outer.MaybeLimit, 7);
  EXPECT_EQ(pre.Outer.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pre.Outer.Weights.at("x"), 1);
  EXPECT_EQ(pre.Outer.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(pre.Ref->Leaf, "via ref");
  EXPECT_EQ(pre.Port, 8080);
  EXPECT_EQ(pre.Ratio, 0.5);
  EXPECT_EQ(pre.Named, "x");
}

// Prefix APP_ and separator _ shape every name. Empty texts clear Tags and leave the leaf empty.
// SKIPPED is ignored because its field is excluded.
TEST(Loader, PrefixSeparatorEmptyValuesAndPrecedence) {
  auto dotenv = WriteTemp("prec.env", "APP_PORT=1\nAPP_DEBUG=true\nAPP_NAMED=fromfile\n");
  sample::Settings s;
  s.Ref = std::make_shared<sample::Deep>();
  Env env = {{"APP_OUTER_INNER_LEAF", ""}, {"APP_OUTER_COUNT", "1"},  {"APP_OUTER_MAYBELIMIT", ""},
             {"APP_OUTER_TAGS", ""},       {"APP_OUTER_WEIGHTS", ""}, {"APP_OUTER_TIMEOUT", "0s"},
             {"APP_REF_LEAF", "r"},        {"APP_PORT", "2"},         {"SKIPPED", "no"}};
  auto err = ParseInto(platform::reflect::ValueOf(s),
                       {WithEnvFile(dotenv), WithEnvPrefix("APP_"), WithSeparator("_"), Lookup(env)});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.Port, 2);     // environment beats the dotenv file
  EXPECT_TRUE(s.Debug);     // dotenv beats the default
  EXPECT_EQ(s.Named, "x");  // read from APP_CUSTOM: the tag replaces the name part only
  EXPECT_EQ(s.Outer.Inner.Leaf, "");
  EXPECT_FALSE(s.Outer.MaybeLimit.has_value());  // empty text leaves a reference unset
  EXPECT_TRUE(s.Outer.Tags.empty());
  EXPECT_EQ(s.Skipped, "");
}

// Each case replaces one baseline variable with bad text; the error is checked as text and as a
// typed Error carrying variable and text.
TEST(Loader, ConversionFailuresNameFieldAndVariable) {
  struct Case {
    const char* var;
    const char* value;
    const char* want;
  } cases[] = {
      {"OUTER__COUNT", "abc",
       R"(field Count (env OUTER__COUNT): failed to parse "abc": strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"OUTER__COUNT", "9999999999",
       R"(field Count (env OUTER__COUNT): failed to parse "9999999999": strconv.ParseInt: parsing "9999999999": value out of range)"},
      {"OUTER__TIMEOUT", "90",
       R"(field Timeout (env OUTER__TIMEOUT): failed to parse "90": time.ParseDuration: time: missing unit in duration "90")"},
      {"OUTER__TAGS", "[1]",
       R"(field Tags (env OUTER__TAGS): failed to parse "[1]": json.Unmarshal: json: cannot unmarshal number 1 into value of type string)"},
      {"OUTER__MAYBELIMIT", "x",
       R"(field MaybeLimit (env OUTER__MAYBELIMIT): failed to parse "x": strconv.ParseInt: parsing "x": invalid syntax)"},
      {"OUTER__COUNT", "+-5",
       R"(field Count (env OUTER__COUNT): failed to parse "+-5": strconv.ParseInt: parsing "+-5": invalid syntax)"},
      {"RATIO", "+-1.5",
       R"(field Ratio (env RATIO): failed to parse "+-1.5": strconv.ParseFloat: parsing "+-1.5": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    Env env = kFull;
    env["REF__LEAF"] = "set";
    env[c.var] = c.value;
    sample::Settings s;
    s.Ref = std::make_shared<sample::Deep>();
    auto err = ParseInto(platform::reflect::ValueOf(s), {Lookup(env)});
    EXPECT_EQ(err.Message(), std::string("parseTarget: walkStruct: zarnconfig: ") + c.want);
    const auto* typed = platform::errors::As<Error>(err);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->EnvVar, c.var);
    EXPECT_EQ(typed->Value, c.value);
  }
}

// A string parser replaces the built-in conversion; its failure appears unwrapped after "failed to
// parse".
TEST(Loader, CustomParsers) {
  sample::Deep d;
  auto err = ParseInto(
      platform::reflect::ValueOf(d),
      {Lookup({{"LEAF", "abc"}}),
       WithCustomParser<std::string>([](std::string_view t) -> std::expected<std::any, platform::errors::Error> {
         return std::any(std::string(t) + "!");
       })});
  ASSERT_FALSE(err);
  EXPECT_EQ(d.Leaf, "abc!");
  err = ParseInto(
      platform::reflect::ValueOf(d),
      {Lookup({{"LEAF", "abc"}}),
       WithCustomParser<std::string>([](std::string_view) -> std::expected<std::any, platform::errors::Error> {
         return std::unexpected(platform::errors::New("nope"));
       })});
  EXPECT_EQ(err.Message(),
            R"(parseTarget: walkStruct: zarnconfig: field Leaf (env LEAF): failed to parse "abc": nope)");
}

// The dotenv file has an unterminated quote. The warning is logged before any lookup, and the
// value still comes from the environment.
TEST(Loader, DotenvProblemsAreLoggedAndIgnored) {
  auto log = std::make_shared<RecordingLogger>();
  sample::Deep d;
  auto err = ParseInto(platform::reflect::ValueOf(d), {WithEnvFile(WriteTemp("broken.env", "LEAF=\"open\n")),
                                                       WithLogger(log), Lookup({{"LEAF", "env"}})});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.Leaf, "env");
  ASSERT_GE(log->lines.size(), 1u);
  EXPECT_EQ(
      log->lines[0],
      "warn zarnconfig: failed to load .env file: parseEnvValue: unterminated double-quoted string: \"\\\"open\"");
  EXPECT_EQ(log->lines[1], "debug zarnconfig: env var LEAF found in environment");
}

// An upper-case .YML extension is accepted, keys in another case still match field names, and an
// unknown key does not fail the load.
TEST(Loader, YamlAndTomlFiles) {
  auto yaml = WriteTemp("settings.YML", R"(outer:
  inner: {leaf: from-yaml}
  count: 4
  maybelimit: 9
  tags: [x, y]
  weights: {a: 2}
  timeout: 2m
ref:
  leaf: ref-yaml
port: 9000
unknown: ignored
)");
  Env env = {{"PORT", "9100"}};
  auto s = Parse<sample::Settings>({WithConfigFile(yaml), Lookup(env)});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Outer.Inner.Leaf, "from-yaml");
  EXPECT_EQ(s->Outer.Count, 4);
  EXPECT_EQ(s->Outer.MaybeLimit, 9);
  EXPECT_EQ(s->Outer.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s->Outer.Weights.at("a"), 2);
  EXPECT_EQ(s->Outer.Timeout, std::chrono::minutes(2));
  ASSERT_TRUE(s->Ref);
  EXPECT_EQ(s->Ref->Leaf, "ref-yaml");
  EXPECT_EQ(s->Port, 9100);  // a variable still overrides the file
  EXPECT_EQ(s->Ratio, 0);    // no default once a file was loaded
  // Named also skips its default, because a file was loaded.
  EXPECT_EQ(s->Named, "");

  // Upper-case table OUTER and key LEAF still match, weights uses its toml tag, and the string
  // "45s" becomes the duration.
  auto toml = WriteTemp("settings.toml", R"(port = 7000
[OUTER]
count = 5
tags = ["t"]
timeout = "45s"
[OUTER.inner]
LEAF = "from-toml"
[OUTER.weights]
b = 3
[ref]
leaf = "ref-toml"
)");
  auto t = Parse<sample::Settings>({WithConfigFile(toml), Lookup({})});
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Port, 7000);
  EXPECT_EQ(t->Outer.Count, 5);
  EXPECT_EQ(t->Outer.Inner.Leaf, "from-toml");
  EXPECT_EQ(t->Outer.Weights.at("b"), 3);
  EXPECT_EQ(t->Outer.Timeout, std::chrono::seconds(45));
  EXPECT_EQ(t->Ref->Leaf, "ref-toml");
}

// A missing config file fails unless WithIgnoreMissingFile is given; an extension other than
// .yaml, .yml or .toml is refused.
TEST(Loader, ConfigFileFailures) {
  auto missing = Parse<sample::Deep>({WithConfigFile(testing::TempDir() + "nope.yaml"), Lookup({})});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("parseTarget: loadConfigFile: os.ReadFile: open "));
  // With the file skipped nothing is loaded, so LEAF is still required and comes from the lookup.
  auto skipped = Parse<sample::Deep>(
      {WithConfigFile(testing::TempDir() + "nope.yaml"), WithIgnoreMissingFile(), Lookup({{"LEAF", "v"}})});
  ASSERT_TRUE(skipped.has_value());
  auto json = Parse<sample::Deep>({WithConfigFile(WriteTemp("settings.json", "{}")), Lookup({})});
  EXPECT_EQ(json.error().Message(), "parseTarget: loadConfigFile: unsupported config file extension: " +
                                        testing::TempDir() + "settings.json (expected .yaml, .yml, or .toml)");
}

// Out-of-range, negative and wrongly typed file values fail the load, with the decoder's line
// number in the message.
TEST(Loader, FileValuesOfTheWrongTypeOrRangeAreRefused) {
  struct Case {
    const char* file;
    const char* content;
    const char* want;  // after "parseTarget: loadConfigFile: "
  } cases[] = {
      {"range.yaml", "port: 70000\n", "yaml.Unmarshal: line 1: cannot unmarshal `70000` into uint16"},
      {"negative.yaml", "port: -1\n", "yaml.Unmarshal: line 1: cannot unmarshal `-1` into uint16"},
      {"list.yaml", "outer:\n  count: [1]\n", "yaml.Unmarshal: line 2: cannot unmarshal into int32"},
      {"scalar.yaml", "outer: 5\n", "yaml.Unmarshal: line 1: cannot unmarshal into sample.Section"},
      {"range.toml", "port = 70000\n", "toml.Decode: line 1: cannot unmarshal `70000` into uint16"},
      {"text.toml", "debug = \"yes\"\n",
       "toml.Decode: line 1: incompatible types: TOML value has type string; destination has type bool"},
      {"float.toml", "port = 1.5\n",
       "toml.Decode: line 1: incompatible types: TOML value has type floating-point; destination has type uint16"},
      {"date.toml", "[OUTER]\ncount = 1979-05-27\n",
       "toml.Decode: line 2: incompatible types: TOML value has type date; destination has type int32"},
      {"table.toml", "[OUTER]\ntags = { a = 1 }\n",
       "toml.Decode: line 2: incompatible types: TOML value has type table; destination has type []string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto s = Parse<sample::Settings>({WithConfigFile(WriteTemp(c.file, c.content)), Lookup({})});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), std::string("parseTarget: loadConfigFile: ") + c.want);
  }
}

// Every broken rule is reported, joined with "; ", using port from the json tag; WithNoValidation
// accepts the same values.
TEST(Loader, ValidatesTheFilledRecord) {
  auto ok = Parse<sample::Checked>({Lookup({{"PORT", "8080"}, {"MODE", "safe"}})});
  ASSERT_TRUE(ok) << ok.error().Message();
  // PORT 80 breaks gte=1024 and MODE slow breaks the oneof rule.
  auto bad = Parse<sample::Checked>({Lookup({{"PORT", "80"}, {"MODE", "slow"}})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parseTarget: validate: vld.Struct: port must be greater than or equal to 1024; "
            "Mode must be one of [fast safe]");
  EXPECT_TRUE(Parse<sample::Checked>({Lookup({{"PORT", "80"}, {"MODE", "slow"}}), WithNoValidation()}));
}

}  // namespace
}  // namespace zarnconfig
