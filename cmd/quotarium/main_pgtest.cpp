// The executable against a real database, as an operator runs it: the
// migrate command and the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/quotarium/run_binary.hpp"
#include "platform/http/testclient.hpp"
#include "platform/sql/pgtest.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium {
namespace {

namespace fs = std::filesystem;
namespace pgtest = platform::sql::pgtest;
using ::testing::ElementsAre;
using testing::RunBinary;

using testing::FreePort;
using testing::Listening;
using testing::WorkDir;

TEST(Migrate, AppliesOnceThenFindsNothingPending) {
  WorkDir wd("migrate", pgtest::HostPort(), true, 8080, pgtest::DB().name);
  auto first = RunBinary({"migrate"}, wd.dir.string());
  EXPECT_EQ(first.status, 0);
  EXPECT_THAT(first.Messages(), ElementsAre("migration applied", "migrations applied successfully"));
  EXPECT_EQ(first.Records()[0]["version"], "0001_create_profiles");

  auto second = RunBinary({"migrate"}, wd.dir.string());
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.Messages(), ElementsAre("no pending migrations", "migrations applied successfully"));
}

TEST(Migrate, FailuresAreOneRecordEach) {
  WorkDir unreachable("unreachable", "127.0.0.1:1");
  auto r = RunBinary({"migrate"}, unreachable.dir.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "zarnpostgres.New");
  EXPECT_THAT(r.Records()[0]["error"].get<std::string>(), ::testing::StartsWith("pg.Ping: pg.underlying.Ping: "));

  WorkDir noDir("nodir", pgtest::HostPort(), false, 8080, pgtest::DB().name);
  r = RunBinary({"migrate"}, noDir.dir.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "zarnmigration.New");
  EXPECT_EQ(r.Records()[0]["error"], "zarnmigration.New: os.ReadDir: open ./migrations: no such file or directory");
}

TEST(Service, UnreachableDatabaseLogsBuildFailedAndListensNowhere) {
  int port = FreePort();
  WorkDir wd("service-nodb", "127.0.0.1:1", true, port);
  auto r = RunBinary({}, wd.dir.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.Messages(), ElementsAre("build failed")) << r.out;
  EXPECT_THAT(r.Records()[0]["error"].get<std::string>(), ::testing::StartsWith("zarnpostgres.New: "));
  EXPECT_FALSE(Listening(port));
}

// The whole service: API over HTTP, the provider behind it, PostgreSQL under it.
TEST(Service, ServesTheAPIEndToEndAndShutsDownInOrder) {
  const std::string db = pgtest::DB().name + "_service";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  fakeprovider::Server provider("127.0.0.1", 0, nlohmann::json::parse(R"({"keys": {
      "fw-key-acme-0123456789": {"account": "acme", "state": "ACTIVE", "spend": 42.5, "limit": "100"},
      "fw-key-odd-9876543210": {"account": "odd", "state": "ACTIVE", "spend": 1, "limit": "3"}}})"));
  int port = FreePort();
  WorkDir wd("service", pgtest::HostPort(), true, port, db, provider.URL());
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");

  testing::Spawned svc({}, wd.dir.string());
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = platform::http::testclient::Do(port, method, target, body);
    EXPECT_EQ(r.body.find("api_key"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("fw-key"), std::string::npos) << target;
    return r;
  };
  auto list = [&] { return nlohmann::json::parse(call("GET", "/api/profiles").body)["edges"]; };

  const std::string odd = "q\"<&>/x";  // quotes, markup characters and a slash
  const std::string oddPath = "q%22%3C%26%3E%2Fx";
  EXPECT_EQ(call("POST", "/api/profiles", R"({"name":"acme","api_key":"fw-key-acme-0123456789"})").status, 200);
  EXPECT_EQ(
      call("POST", "/api/profiles", nlohmann::json{{"name", odd}, {"api_key", "fw-key-odd-9876543210"}}.dump()).status,
      200);
  auto before = list();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1]["name"], odd);
  EXPECT_TRUE(before[0]["last_sync"].is_null());

  EXPECT_EQ(call("POST", "/api/sync").status, 200);
  auto after = list();
  EXPECT_EQ(after[0]["monthly_spend_usd"], 42.5);
  EXPECT_EQ(after[0]["usage_percent"], 42.5);
  EXPECT_THAT(
      after[0]["last_sync"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));

  EXPECT_EQ(call("POST", "/api/profiles/" + oddPath + "/toggle").status, 200);
  auto quotas = nlohmann::json::parse(call("GET", "/api/quotas").body)["edges"];
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0]["name"], "acme");
  EXPECT_EQ(call("POST", "/api/profiles/" + oddPath + "/delete").status, 200);
  EXPECT_EQ(list().size(), 1u);

  auto missing = call("POST", "/api/profiles/nobody/toggle");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            "{\"error\":{\"message\":\"svc.repo.GetByName: r.Profile.GetByName: profile not found: "
            "nobody\"}}\n");
  auto bad = call("POST", "/api/profiles", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":{\"message\":\"invalid JSON\"}}\n");
  auto wrongMethod = call("GET", "/api/sync");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("allow"), "POST");
  EXPECT_EQ(call("GET", "/api/nothing").body, "404 page not found\n");

  // A database that goes away answers 500 with the fixed text.
  pgtest::Admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  pgtest::Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
  auto down = call("GET", "/api/profiles");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "{\"error\":{\"message\":\"failed to load profiles\"}}\n");
  pgtest::Admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
  EXPECT_EQ(call("GET", "/api/profiles").status, 200);

  auto r = svc.Stop(SIGTERM);
  EXPECT_EQ(r.status, 0);
  auto messages = r.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "app built successfully"), 1);
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("app built successfully"), at("HTTP server started"));
  // The shutdown in order; the polling loop's own "scheduler stopped" may come at any point after
  // its Stop.
  std::vector<std::string> shutdown(messages.begin() + at("shutting down"), messages.end());
  std::erase(shutdown, "scheduler stopped");
  EXPECT_THAT(shutdown, ElementsAre("shutting down", "stopping app", "stopping worker '*zarnhttpserver.Server'",
                                    "HTTP server stopping", "stopping worker '*scheduler.Controller'",
                                    "stopping closer 'main.closerAdapter'", "app shutdown gracefully"))
      << r.out;
  EXPECT_EQ(r.out.find("fw-key"), std::string::npos);
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace
}  // namespace quotarium
