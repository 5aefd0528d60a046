/*
 * Tests Load, which fills the configuration from a .env file in the working directory and from the
 * process environment, with the environment winning for a variable set in both. Each test runs in
 * its own temporary directory with the kVars variables cleared. It writes a .env when it needs
 * one, then checks either the loaded fields or the exact error text, which names the offending
 * field and its variable. Because Load looks in the current directory, SetUp must switch into the
 * test directory before any call, and TearDown must switch back before removing it.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quotarium::config {
namespace {

// These are cleared before and after every test, so values from the shell or an earlier test never
// reach Load.
const char* const kVars[] = {"APP__NAME",          "SERVER__PORT",     "DATABASE__HOST",    "DATABASE__USER",
                             "DATABASE__PASSWORD", "DATABASE__DBNAME", "DATABASE__SSLMODE", "SCHEDULER__CRON",
                             "FIREWORKS__API_URL", "FIREWORKS__PROXY"};

// Sets every listed variable; the empty SSLMODE and PROXY lines still count as set, and the quoted
// password is expected back without its quotes, as "p@ss:word".
const char* const kDotenv =
    "APP__NAME=quotarium\n"
    "SERVER__PORT=8080\n"
    "DATABASE__HOST=localhost:5432\n"
    "DATABASE__USER=app\n"
    "DATABASE__PASSWORD=\"p@ss:word\"\n"
    "DATABASE__DBNAME=quotarium\n"
    "DATABASE__SSLMODE=\n"
    "SCHEDULER__CRON=*/5 * * * *\n"
    "FIREWORKS__API_URL=https://api.example.test\n"
    "FIREWORKS__PROXY=\n";

// Each test runs in a fresh directory with none of the ten variables set.
class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* v : kVars) unsetenv(v);
    // The directory name joins the process id and the test name, so separate tests and concurrent
    // runs of the binary never share a directory.
    dir_ = std::filesystem::temp_directory_path() / ("quotarium-config-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    // Load reads .env relative to the current path, so this change of directory is what lets it
    // see the file WriteDotenv writes.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored before remove_all, so later tests do not run inside a deleted
    // directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
    for (auto* v : kVars) unsetenv(v);
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Load runs.
  void WriteDotenv(const std::string& text) { std::ofstream(".env") << text; }

  std::filesystem::path dir_, old_;
};

// With nothing set, only the first field checked, APP__NAME, is named, not every missing one.
TEST_F(LoadTest, NothingSetNamesTheFirstVariable) {
  auto cfg = Load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(),
            "parseTarget: walkStruct: zarnconfig: field Name (env APP__NAME): required value not set");
}

TEST_F(LoadTest, AllFromDotenvAndEnvironmentWins) {
  WriteDotenv(kDotenv);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->App.Name, "quotarium");
  EXPECT_EQ(cfg->Server.Port, 8080u);
  EXPECT_EQ(cfg->Database.Host, "localhost:5432");
  EXPECT_EQ(cfg->Database.Password, "p@ss:word");
  EXPECT_EQ(cfg->Database.SSLMode, "");
  EXPECT_EQ(cfg->Scheduler.Cron, "*/5 * * * *");
  EXPECT_EQ(cfg->Fireworks.APIURL, "https://api.example.test");
  EXPECT_EQ(cfg->Fireworks.Proxy, "");

  // The environment value overrides the file: 9090 wins over the file's 8080 for the same
  // variable.
  setenv("SERVER__PORT", "9090", 1);
  EXPECT_EQ(Load()->Server.Port, 9090u);
}

TEST_F(LoadTest, MissingProxyAndMisspelledUrl) {
  std::string text = kDotenv;
  // Cutting the text at FIREWORKS__PROXY drops only that last line, so Proxy is the sole unset
  // field.
  WriteDotenv(text.substr(0, text.find("FIREWORKS__PROXY")));
  EXPECT_EQ(Load().error().Message(),
            "parseTarget: walkStruct: zarnconfig: field Proxy (env FIREWORKS__PROXY): required value not set");
  std::string renamed = kDotenv;
  // The length 18 covers exactly "FIREWORKS__API_URL"; the misspelled key is not matched, and the
  // error still names FIREWORKS__API_URL.
  renamed.replace(renamed.find("FIREWORKS__API_URL"), 18, "FIREWORKS__APIURL");
  WriteDotenv(renamed);
  EXPECT_EQ(Load().error().Message(),
            "parseTarget: walkStruct: zarnconfig: field APIURL (env FIREWORKS__API_URL): required value not set");
}

TEST_F(LoadTest, BadPorts) {
  WriteDotenv(kDotenv);
  // An empty value counts as set but unparsable for the port, unlike empty SSLMODE for a string
  // field; "-1" fails too, because an unsigned parse accepts no sign.
  for (const char* port : {"abc", "-1", ""}) {
    SCOPED_TRACE(port);
    setenv("SERVER__PORT", port, 1);
    auto cfg = Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(),
              std::string("parseTarget: walkStruct: zarnconfig: field Port (env SERVER__PORT): failed to parse \"") +
                  port + "\": strconv.ParseUint: parsing \"" + port + "\": invalid syntax");
  }
}

TEST_F(LoadTest, UnparsableDotenvIsIgnoredAsAWhole) {
  // One unterminated quote makes the whole file unusable, so APP__NAME from its valid lines is
  // treated as unset.
  WriteDotenv(std::string(kDotenv) + "BROKEN=\"unterminated\n");
  auto fromFile = Load();
  ASSERT_FALSE(fromFile.has_value());  // nothing of the file was used
  EXPECT_NE(fromFile.error().Message().find("APP__NAME"), std::string::npos);
  // With every variable in the environment, Load succeeds despite the broken file, and "1" parses
  // as port 1.
  for (auto* v : kVars) setenv(v, "1", 1);
  auto fromEnv = Load();
  ASSERT_TRUE(fromEnv.has_value()) << fromEnv.error().Message();
  EXPECT_EQ(fromEnv->Server.Port, 1u);
}

TEST_F(LoadTest, SyncConcurrency) {
  struct Case {
    std::string value;
    int64_t want;  // 0: refused with `error`
    std::string error;
  };
  // When the variable is absent the value defaults to 1, and 1 to 64 is accepted; these refusals
  // carry no parseTarget prefix, unlike field errors.
  for (const auto& c :
       std::vector<Case>{{"", 1, ""},
                         {"16", 16, ""},
                         {"64", 64, ""},
                         {"0", 0, "SCHEDULER__SYNC_CONCURRENCY: not a whole number of at least 1: \"0\""},
                         {"65", 0, "SCHEDULER__SYNC_CONCURRENCY: at most 64, not 65"},
                         {"many", 0, "SCHEDULER__SYNC_CONCURRENCY: not a whole number of at least 1: \"many\""}}) {
    SCOPED_TRACE(c.value);
    // The empty case writes no line at all, so it tests the unset default rather than an empty
    // value.
    WriteDotenv(std::string(kDotenv) + (c.value.empty() ? "" : "SCHEDULER__SYNC_CONCURRENCY=" + c.value + "\n"));
    auto cfg = Load();
    if (c.want == 0) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Message(), c.error);
    } else {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      EXPECT_EQ(cfg->Ops.SyncConcurrency, c.want);
    }
  }
}

}  // namespace
}  // namespace quotarium::config
