// Runs the built executable as an operator would and reads what it prints.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct Result {
  std::string out;
  int status;
};

Result RunBinary(const std::string& args) {
  std::string cmd = std::string("'") + QUOTARIUM_BINARY + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  Result r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Quotarium, UnknownCommandsLogOneRecordAndExitZero) {
  for (std::string arg : {"Migrate", "serve", "''", "'bad <cmd>' migrate"}) {
    SCOPED_TRACE(arg);
    Result r = RunBinary(arg);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto rec = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("time", "level", "msg", "command"));
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "unknown command");
    std::string want = arg == "''" ? "" : arg == "'bad <cmd>' migrate" ? "bad <cmd>" : arg;
    EXPECT_EQ(rec["command"], want);
  }
}

}  // namespace
