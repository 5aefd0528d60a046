/*
 * Tests the translations Manager end to end: the built-in English and Russian sets and their
 * template files, lookups with fallback, registration errors, loading from YAML, TOML and an
 * in-memory file set, export round-trips, completeness upkeep, and concurrent use. Each test
 * builds its own Manager, so no state carries between tests. Scratch files go under gtest's
 * temporary directory through TempPath and WriteText. Errors are falsy on success, so ASSERT_FALSE
 * means "no error".
 */
#include "sdk/zarnvalidator/translations/translations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/fs.hpp"

namespace zarnvalidator::translations {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The 44 built-in rule tags, in the order the template files list them; the loop at 50 reads the
// files line by line in this order, so reordering either side fails that check.
const std::vector<std::string> kTags = {
    "required",  "len",       "min",      "max",        "gt",       "gte",      "lt",           "lte",
    "eq",        "ne",        "oneof",    "eqfield",    "nefield",  "gtfield",  "gtefield",     "ltfield",
    "ltefield",  "email",     "url",      "uri",        "alpha",    "alphanum", "alphaunicode", "alphanumunicode",
    "lowercase", "uppercase", "contains", "startswith", "endswith", "excludes", "uuid",         "uuid4",
    "uuid7",     "ip",        "ipv4",     "ipv6",       "json",     "jwt",      "datetime",     "e164",
    "numeric",   "number",    "boolean",  "unique"};

// Every call with the same name returns the same path, so tests that reuse a name overwrite each
// other's file.
std::string TempPath(const std::string& name) { return (fs::path(::testing::TempDir()) / name).string(); }

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Manager, BuiltInSetsAndLookups) {
  // Guards the list itself, so a tag added to the rules but not here fails at this line rather
  // than in the line-by-line file check.
  ASSERT_EQ(kTags.size(), 44u);
  Manager m;
  ASSERT_FALSE(m.LoadDefault());
  EXPECT_EQ(m.TagCount(), 44u);
  // 88 is 44 tags times two languages, en and ru.
  EXPECT_EQ(m.Count(), 88u);
  EXPECT_THAT(DefaultLanguages(), ElementsAre(Language("en"), Language("ru")));

  // Both files list the 44 tags in the rule table's order, two-space indented, values in double quotes.
  for (const char* lang : {"en", "ru"}) {
    // The template is read from the source tree, not from the Manager, so this checks the shipped
    // files' layout directly.
    auto text = platform::fs::ReadFile(std::string(QUOTARIUM_SOURCE_DIR) +
                                       "/sdk/zarnvalidator/translations/templates/" + lang + ".yaml");
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, std::string("language: \"") + lang + "\"");
    std::getline(in, line);
    EXPECT_EQ(line, "translations:");
    for (const auto& tag : kTags) {
      std::getline(in, line);
      // Each entry is two spaces, the tag, a colon, then a double-quoted message that starts with
      // "{{.Field}} ".
      EXPECT_THAT(line, ::testing::MatchesRegex("  " + tag + ": \"\\{\\{\\.Field\\}\\} .*\"")) << lang;
    }
  }

  struct Case {
    std::string tag;
    Language lang;
    std::string want;
    bool found;
  };
  // The "de" and "" cases show a language without its own message falling back to English; an
  // unknown tag gives ("", false) whatever the language.
  const Case cases[] = {
      {"required", "en", "{{.Field}} is required", true},
      {"required", "ru", "{{.Field}} обязательное поле", true},
      {"min", "ru", "{{.Field}} должно быть не менее {{.Param}}", true},
      {"email", "ru", "{{.Field}} должен быть действительным email адресом", true},
      {"required", "de", "{{.Field}} is required", true},
      {"required", "", "{{.Field}} is required", true},
      {"oneof", "en", "{{.Field}} must be one of [{{.Param}}]", true},
      {"contains", "en", "{{.Field}} must contain '{{.Param}}'", true},
      {"nosuchtag", "en", "", false},
      {"nosuchtag", "ru", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Get(c.tag, c.lang), std::make_pair(c.want, c.found)) << c.tag << "/" << c.lang.String();
  }
  // Once English is gone, "de" finds nothing either: fallback goes to English only, never on to
  // Russian.
  m.Remove("required", "en");
  EXPECT_EQ(m.Get("required", "en"), std::make_pair(std::string(), false));  // "en" never falls further
  EXPECT_EQ(m.Get("required", "de"), std::make_pair(std::string(), false));
  EXPECT_TRUE(m.HasTranslation("required", "ru"));
  m.Remove("required", "ru");
  // Removing a tag's last message drops the tag itself.
  EXPECT_FALSE(m.HasTag("required"));
  m.RemoveTag("never-registered");
  // RemoveTag on an unknown tag changes nothing, so 44 minus "required" leaves 43.
  EXPECT_EQ(m.TagCount(), 43u);
}

TEST(Manager, RegistrationFailures) {
  Manager m;
  EXPECT_EQ(m.Register("", "en", "x").Message(), "tag cannot be empty");
  // The empty value is appended after the colon, which is why the message ends in a space.
  EXPECT_EQ(m.Register("a", "", "x").Message(), "invalid language: ");
  EXPECT_EQ(m.RegisterBatch({{"x", {{"", "t"}}}}).Message(), "invalid language: ");
  // The batch creates the tag before rejecting its language, leaving one tag with zero messages.
  EXPECT_TRUE(m.HasTag("x"));  // left registered with no messages
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_EQ(m.TagCount(), 1u);
  EXPECT_EQ(m.RegisterBatch({{"", {{"en", "t"}}}}).Message(), "tag cannot be empty");
  // A successful batch adds 3 messages: "a" in en and ru, "b" in en.
  ASSERT_FALSE(m.RegisterBatch({{"a", {{"en", "A"}, {"ru", "А"}}}, {"b", {{"en", "B"}}}}));
  EXPECT_EQ(m.Count(), 3u);
  EXPECT_EQ(m.GetTagTranslations("a").size(), 2u);
  EXPECT_TRUE(m.GetTagTranslations("zzz").empty());
  m.Clear();
  EXPECT_EQ(m.TagCount(), 0u);
}

TEST(Manager, FilesAndTheirFailures) {
  Manager m;
  WriteText(TempPath("nolang.yaml"), "translations:\n  required: \"x\"\n");
  WriteText(TempPath("emptylang.toml"), "language = \"\"\n[translations]\nrequired = \"x\"\n");
  WriteText(TempPath("bad.yaml"), "language: [unclosed\n");
  WriteText(TempPath("bad.toml"), "language = \n");
  // An unknown top-level key ("ignored") is accepted and the translations table still loads.
  WriteText(TempPath("de.toml"), "language = \"de\"\nignored = 1\n[translations]\nrequired = \"{{.Field}} fehlt\"\n");
  struct Case {
    std::string file;
    bool toml;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"nolang.yaml", false, "invalid language in file: "},
      {"emptylang.toml", true, "invalid language in file: "},
      {"bad.yaml", false, "yaml.Unmarshal: "},
      {"bad.toml", true, "toml.Decode: "},
      {"missing.yaml", false, "os.ReadFile: open " + TempPath("missing.yaml") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto err = c.toml ? m.LoadFromTOML(TempPath(c.file)) : m.LoadFromYAML(TempPath(c.file));
    // Only prefixes are compared because the parser's own wording follows them.
    EXPECT_THAT(err.Message(), ::testing::StartsWith(c.message)) << c.file;
  }
  // None of the failed loads added a message.
  EXPECT_EQ(m.Count(), 0u);
  ASSERT_FALSE(m.LoadFromTOML(TempPath("de.toml")));
  EXPECT_EQ(m.Get("required", "de").first, "{{.Field}} fehlt");
}

TEST(Manager, BuiltInDirectoryRules) {
  const std::string de = "language: \"de\"\ntranslations:\n  required: \"{{.Field}} fehlt\"\n";
  const std::string fr = "language: \"fr\"\ntranslations:\n  required: \"{{.Field}} est requis\"\n";
  // Only a.YML and b.YAML load: the extension check ignores case, notes.txt is skipped by
  // extension and sub/c.yaml by depth, so their broken content never reaches the parser.
  platform::http::FileSet files = {{"templates/a.YML", de},
                                   {"templates/b.YAML", fr},
                                   {"templates/notes.txt", "not: [yaml"},
                                   {"templates/sub/c.yaml", "broken: ["}};
  Manager m;
  ASSERT_FALSE(m.loadEmbedded(files, "templates"));
  EXPECT_EQ(m.Count(), 2u);
  EXPECT_TRUE(m.HasTranslation("required", "fr"));

  struct Case {
    platform::http::FileSet files;
    std::string message;
  };
  // Each failure is wrapped with the file's name: a missing directory, a file without a language,
  // and an empty tag key rejected by Register.
  const Case cases[] = {
      {{{"other/x.yaml", de}}, "embeddedTemplates.ReadDir: open templates: file does not exist"},
      {{{"templates/x.yaml", "translations:\n  a: \"b\"\n"}},
       "manager.loadEmbeddedFile: x.yaml: empty language in x.yaml"},
      {{{"templates/x.yaml", "language: \"de\"\ntranslations:\n  \"\": \"b\"\n"}},
       "manager.loadEmbeddedFile: x.yaml: manager.Register(, de): tag cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.loadEmbedded(c.files, "templates").Message(), c.message);
  // A parse error names the file twice, once from the wrapper and once from the parser message.
  EXPECT_THAT(m.loadEmbedded({{"templates/x.yaml", "language: [\n"}}, "templates").Message(),
              ::testing::StartsWith("manager.loadEmbeddedFile: x.yaml: yaml.Unmarshal: x.yaml: "));
}

TEST(Manager, ExportsReadBackByteForByte) {
  Manager m;
  ASSERT_FALSE(m.LoadDefault());
  // Quotes, backslashes, newline, tab, a control byte, single quotes and a non-ASCII letter all
  // must survive escaping in both formats.
  const std::string tricky = "{{.Field}} \"quoted\" \\back\\slash\nline two\ttab \x01 'single' Ж";
  ASSERT_FALSE(m.Register("tricky", "ru", tricky));
  ASSERT_FALSE(m.Register("tricky", "en", tricky));
  for (const char* lang : {"en", "ru"}) {
    for (const char* format : {"yaml", "toml"}) {
      std::string path = TempPath(std::string("export-") + lang + "." + format);
      ASSERT_FALSE(m.ExportLanguage(path, lang, format)) << format;
      Manager back;
      auto err = std::string(format) == "yaml" ? back.LoadFromYAML(path) : back.LoadFromTOML(path);
      ASSERT_FALSE(err) << format << ": " << err.Message();
      // 45 is the 44 built-in messages plus "tricky".
      EXPECT_EQ(back.Count(), 45u) << format;
      for (const auto& tag : m.GetAllTags()) {
        EXPECT_EQ(back.Get(tag, lang).first, m.GetTagTranslations(tag).at(lang)) << format << " " << tag;
      }
      // Exported files are written with mode 0644.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

TEST(Manager, Upkeep) {
  Manager m;
  ASSERT_FALSE(m.LoadDefault());
  auto report = m.CheckCompleteness("en", {"required", "zzz", "aaa"});
  // Missing lists requested tags the language lacks, sorted; Extra lists its tags that weren't
  // requested: 44 minus "required" gives 43.
  EXPECT_THAT(report.Missing, ElementsAre("aaa", "zzz"));
  EXPECT_EQ(report.Extra.size(), 43u);
  EXPECT_TRUE(std::is_sorted(report.Extra.begin(), report.Extra.end()));
  EXPECT_FALSE(report.IsComplete);
  auto full = m.CheckCompleteness("ru", kTags);
  EXPECT_TRUE(full.Missing.empty() && full.Extra.empty() && full.IsComplete);

  ASSERT_FALSE(m.Register("x", "de", "..."));
  auto all = m.ValidateAll(kTags);
  // Only en and ru appear in the result; "de", which holds just "x", does not.
  EXPECT_EQ(all.size(), 2u);  // "de" is not reported
  EXPECT_TRUE(all.at("en").IsComplete && all.at("en").Extra.empty());
  EXPECT_TRUE(all.at("ru").IsComplete);

  EXPECT_EQ(m.FillMissing("", "en").Message(), "invalid target language: ");
  EXPECT_EQ(m.FillMissing("de", "").Message(), "invalid source language: ");
  // Copies source messages only into tags the target lacks, so "x" keeps its own text.
  ASSERT_FALSE(m.FillMissing("de", "en"));
  EXPECT_EQ(m.Get("x", "de").first, "...");  // not overwritten
  EXPECT_EQ(m.CheckCompleteness("de", kTags).Missing.size(), 0u);
  size_t count = m.Count();
  ASSERT_FALSE(m.FillMissing("de", "en"));
  // A second fill finds nothing missing and adds nothing.
  EXPECT_EQ(m.Count(), count);

  EXPECT_EQ(m.RemoveExtra("", {}).Message(), "invalid language: ");
  // Drops every Russian message whose tag isn't listed, leaving 43 of kTags missing.
  ASSERT_FALSE(m.RemoveExtra("ru", {"required"}));
  EXPECT_EQ(m.CheckCompleteness("ru", kTags).Missing.size(), 43u);
  EXPECT_TRUE(m.HasTranslation("required", "ru"));
  // Tags survive while another language holds them: 44 built-ins plus "x" gives 45.
  EXPECT_EQ(m.TagCount(), 45u);

  std::vector<std::string> tags = {"min", "len", "nosuch"};
  std::string path = TempPath("template-fr.toml");
  // ExportTemplate sorts the caller's vector in place, fills each value from English, and leaves
  // unknown tags as empty strings.
  ASSERT_FALSE(m.ExportTemplate(path, "fr", tags, "toml"));
  EXPECT_THAT(tags, ElementsAre("len", "min", "nosuch"));
  EXPECT_EQ(*platform::fs::ReadFile(path),
            "language = \"fr\"\n\n[translations]\n"
            "len = \"{{.Field}} must have length {{.Param}}\"\n"
            "min = \"{{.Field}} must be at least {{.Param}}\"\n"
            "nosuch = \"\"\n");

  std::string refused = TempPath("refused.yaml");
  // Format names are matched case-sensitively, and a rejected format writes no file.
  EXPECT_EQ(m.ExportLanguage(refused, "en", "YAML").Message(), "unsupported export format: YAML");
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_THAT(m.ExportLanguage("/nonexistent-dir/x.yaml", "en", "yaml").Message(),
              ::testing::StartsWith("os.WriteFile: open /nonexistent-dir/x.yaml: "));
}

TEST(Manager, ConcurrentReadersAndWriters) {
  Manager m;
  ASSERT_FALSE(m.LoadDefault());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 write (en and de) and remove de messages every seventh step; threads 1 and 3
    // only read, over the tag names t0 to t49.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string tag = "t" + std::to_string(i % 50);
        if (t % 2 == 0) {
          (void)m.Register(tag, t == 0 ? "en" : "de", "x");
          if (i % 7 == 0) m.Remove(tag, "de");
        } else {
          (void)m.Get(tag, "de");
          (void)m.Count();
          (void)m.GetTagTranslations("required");
          (void)m.CheckCompleteness("en", {"required"});
        }
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it, so the check below runs after all
  // work ends.
  threads.clear();
  EXPECT_EQ(m.Get("required", "en").first, "{{.Field}} is required");
}

}  // namespace
}  // namespace zarnvalidator::translations
