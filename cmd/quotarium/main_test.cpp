// The executable as an operator runs it, without a database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quotarium/run_binary.hpp"

namespace quotarium {
namespace {

using ::testing::ElementsAre;
using testing::RunBinary;

TEST(Quotarium, UnknownCommandsLogOneRecordAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
  } cases[] = {{{"Migrate"}, "Migrate"}, {{"serve"}, "serve"}, {{""}, ""}, {{"bad <cmd>", "migrate"}, "bad <cmd>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0);
    auto recs = r.Records();
    ASSERT_EQ(recs.size(), 1u) << r.out;
    std::vector<std::string> keys;
    for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "command"));
    EXPECT_EQ(recs[0]["level"], "ERROR");
    EXPECT_EQ(recs[0]["msg"], "unknown command");
    EXPECT_EQ(recs[0]["command"], c.command);
  }
}

TEST(Quotarium, RecordTimesAreInTheLocalZone) {
  for (auto [tz, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"Asia/Kolkata", "+05:30"}, {"America/St_Johns", ":30"}, {"UTC", "Z"}}) {
    SCOPED_TRACE(tz);
    auto r = RunBinary({"serve"}, ".", {{"TZ", tz}});
    std::string time = r.Records().at(0)["time"];
    EXPECT_THAT(time, ::testing::EndsWith(suffix));
    EXPECT_THAT(time,
                ::testing::MatchesRegex(
                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
  }
}

TEST(Quotarium, MigrateWithoutSettingsReportsTheLoader) {
  auto r = RunBinary({"migrate", "extra", "args"}, ::testing::TempDir());
  EXPECT_EQ(r.status, 0);
  auto recs = r.Records();
  ASSERT_EQ(recs.size(), 1u) << r.out;
  EXPECT_EQ(recs[0]["msg"], "config.Load");
  EXPECT_EQ(recs[0]["error"],
            "parseTarget: walkStruct: zarnconfig: field Name (env APP__NAME): required value not set");
}

TEST(Quotarium, ServiceWithoutSettingsLogsBuildFailed) {
  auto r = RunBinary({}, ::testing::TempDir());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "build failed");
  EXPECT_EQ(r.Records()[0]["error"],
            "config.Load: parseTarget: walkStruct: zarnconfig: field Name (env APP__NAME): required value not set");
}

}  // namespace
}  // namespace quotarium
