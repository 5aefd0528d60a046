/*
 * Tests the dotenv reader: value quoting and comment rules through parseEnvValue, line forms
 * through loadEnvFile on files written to the test temp directory, and the failures that reject a
 * whole file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sdk/zarnconfig/config.hpp"

namespace zarnconfig {
namespace {

// Binary mode writes "\r\n" bytes exactly as given, so the reader's own CR stripping is what gets
// tested.
std::string WriteTemp(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(EnvFile, ValueRules) {
  // A want of nullptr marks a case that must fail with exactly the message in error.
  struct Case {
    const char* raw;
    const char* want;  // nullptr: fails
    const char* error = "";
  } cases[] = {
      {"value", "value"},
      {"  value  ", "value"},
      {"a#b", "a"},
      {"a #b", "a"},
      {"#abc", "#abc"},
      {"'a#b'", "a#b"},
      {"\"a#b\"", "a#b"},
      {"x'#'y", "x'#'y"},
      {"\"a\\tb\"", "a\tb"},
      {"\"a\\qb\"", "a\\qb"},
      {"\"q\\\"\\$\\\\\\n\\r\"", "q\"$\\\n\r"},
      {"\"ends\\\\\"", "ends\\"},
      {"\"trail\\\"", "trail\\"},
      {"'a\\tb'", "a\\tb"},
      {"\"say \"hi\"\"", "say \"hi\""},
      {"", ""},
      {"\u00a0value\u0085", "value"},
      {"a\v\f#b", "a"},
      {"a\u00a0#b", "a"},
      {"\"v\" # note", nullptr, "unterminated double-quoted string: \"\\\"v\\\" # note\""},
      {"\"", nullptr, "unterminated double-quoted string: \"\\\"\""},
      {"'open", nullptr, "unterminated single-quoted string: \"'open\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto v = parseEnvValue(c.raw);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

// Each CRLF line loses its CR. No-break and ideographic spaces around name and value are trimmed.
// Lines without '=' or with an empty name are skipped. TWICE keeps the later value, and the last
// line, EQ=a=b, has no newline at all.
TEST(EnvFile, LineForms) {
  auto path = WriteTemp("lines.env",
                        "# comment\r\n"
                        "\r\n"
                        "export   EXPORTED=v\r\n"
                        "SPACED = value\r\n"
                        "\u00a0NBSP\u3000=\u00a0x\u00a0\r\n"
                        "EMPTY=\r\n"
                        "no equals sign\r\n"
                        "=orphan\r\n"
                        "TWICE=first\r\n"
                        "TWICE=second\r\n"
                        "EQ=a=b");
  auto values = loadEnvFile(path);
  ASSERT_TRUE(values.has_value()) << values.error().Message();
  std::map<std::string, std::string> want = {{"EXPORTED", "v"}, {"SPACED", "value"}, {"NBSP", "x"},
                                             {"EMPTY", ""},     {"TWICE", "second"}, {"EQ", "a=b"}};
  EXPECT_EQ(*values, want);
}

// A missing file yields the sentinel error; one bad value fails the file even after a good line; a
// 70000-byte line exceeds kMaxLine.
TEST(EnvFile, FailuresDiscardTheFile) {
  auto missing = loadEnvFile(testing::TempDir() + "does-not-exist.env");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::errors::Is(missing.error(), ErrEnvFileNotFound()));

  auto bad = loadEnvFile(WriteTemp("bad.env", "GOOD=1\nBAD=\"open\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parseEnvValue: unterminated double-quoted string: \"\\\"open\"");

  auto longLine = loadEnvFile(WriteTemp("long.env", "A=" + std::string(70000, 'x') + "\n"));
  ASSERT_FALSE(longLine.has_value());
  EXPECT_TRUE(longLine.error().Message().starts_with("scanner.Err: ")) << longLine.error().Message();
}

}  // namespace
}  // namespace zarnconfig
