// `quotarium migrate` against a real database, as an operator runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/quotarium/run_binary.hpp"
#include "platform/sql/pgtest.hpp"

namespace quotarium {
namespace {

namespace fs = std::filesystem;
namespace pgtest = platform::sql::pgtest;
using ::testing::ElementsAre;
using testing::RunBinary;

// A working directory with ".env" naming the test database and a copy of ./migrations.
struct WorkDir {
  fs::path dir;
  WorkDir(const std::string& name, const std::string& host, bool withMigrations = true)
      : dir(fs::path(::testing::TempDir()) / ("quotarium-" + name)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (withMigrations) fs::copy(fs::path(QUOTARIUM_SOURCE_DIR) / "migrations", dir / "migrations");
    std::ofstream(dir / ".env") << "APP__NAME=quotarium\nSERVER__PORT=8080\n"
                                << "DATABASE__HOST=" << host << "\nDATABASE__USER=postgres\nDATABASE__PASSWORD=\n"
                                << "DATABASE__DBNAME=" << pgtest::DB().name << "\nDATABASE__SSLMODE=disable\n"
                                << "SCHEDULER__CRON=*/5 * * * *\nFIREWORKS__API_URL=http://127.0.0.1:1\n"
                                << "FIREWORKS__PROXY=\n";
  }
};

TEST(Migrate, AppliesOnceThenFindsNothingPending) {
  WorkDir wd("migrate", pgtest::HostPort());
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

  WorkDir noDir("nodir", pgtest::HostPort(), false);
  r = RunBinary({"migrate"}, noDir.dir.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "zarnmigration.New");
  EXPECT_EQ(r.Records()[0]["error"],
            "zarnmigration.New: os.ReadDir: open ./migrations: no such file or directory");
}

}  // namespace
}  // namespace quotarium
