/*
 * Runs Migrator against a PostgreSQL test database. Each test builds a Harness with its own
 * temporary migrations directory, a logger that captures records, and a distinct table name. Tests
 * therefore share neither files nor recorded versions. Assertions check applied order, log
 * messages and fields, error texts, and which tables and records exist afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sql/pgtest.hpp"
#include "sdk/zarnlogger/capture.hpp"
#include "sdk/zarnmigration/migration.hpp"

namespace zarnmigration {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;
namespace pgtest = platform::sql::pgtest;
// Background context passed to every database call in these tests.
const platform::context::Context bg = platform::context::Background();

struct Harness {
  // Dereferences the pool result directly, so the test database must be reachable.
  std::shared_ptr<platform::sql::DB> db =
      std::make_shared<platform::sql::DB>(*platform::sql::Pool::New(pgtest::DB().ConnInfo()));
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<const zarnlogger::Logger> log =
      std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  fs::path dir;

  // Removing and recreating the directory keeps files from an earlier run from becoming versions.
  explicit Harness(const std::string& name) : dir(fs::path(testing::TempDir()) / ("migrations-" + name)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void File(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  // Writes both scripts, because New rejects an up script without a down script.
  void Version(const std::string& v, const std::string& up) {
    File(v + ".up.sql", up);
    File(v + ".down.sql", "-- nothing");
  }
  // Dollar placeholders, because the version insert goes to PostgreSQL.
  std::expected<std::shared_ptr<Migrator>, Error> Make(const std::string& table) {
    return New(db,
               {WithDirectory(dir.string()), WithPlaceholderStyle("dollar"), WithLogger(log), WithTableName(table)});
  }
  // Ordered by applied_at, then version, so the list follows apply order. A failed query yields an
  // empty list, and Scan failures are reported without stopping the loop.
  std::vector<std::string> Recorded(const std::string& table) {
    std::vector<std::string> out;
    auto rows = db->Query(bg, "SELECT version FROM " + table + " ORDER BY applied_at, version");
    while (rows && rows->Next()) {
      std::string v;
      EXPECT_FALSE(rows->Scan({&v}));
      out.push_back(v);
    }
    return out;
  }
};

// "10_a" runs before "2_b" because '1' sorts before '2'. README.md lacks a script suffix and the
// nested directory is skipped, so exactly two versions are applied. The second Apply finds nothing
// pending and records nothing new.
TEST(Migrator, AppliesPendingVersionsInTextOrderOnce) {
  Harness h("order");
  h.Version("2_b", "CREATE TABLE mig_b (id int); CREATE TABLE mig_b2 (id int)");
  h.Version("10_a", "CREATE TABLE mig_a (id int)");
  h.File("README.md", "ignored");
  fs::create_directories(h.dir / "nested.up.sql");
  auto m = h.Make("mig_order");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_FALSE((*m)->Apply(bg));
  EXPECT_THAT(h.sink->Messages(), ElementsAre("migration applied", "migration applied"));
  EXPECT_EQ(h.sink->Records()[0]["version"], "10_a");
  EXPECT_EQ(h.sink->Records()[1]["version"], "2_b");
  EXPECT_TRUE(h.db->Exec(bg, "SELECT * FROM mig_b2").has_value());  // both statements ran
  EXPECT_EQ((*m)->Current(bg).value(), "2_b");

  ASSERT_FALSE((*m)->Apply(bg));
  EXPECT_EQ(h.sink->Messages().back(), "no pending migrations");
  EXPECT_EQ(h.Recorded("mig_order").size(), 2u);
}

// 0001 commits, 0002 fails on "SELEC", and 0003 is never tried. The error text shows each wrap
// prefix in order. mig_bad's CREATE is undone along with its record, because both ran in one
// transaction.
TEST(Migrator, StopsAtTheFirstFailingScript) {
  Harness h("failing");
  h.Version("0001_ok", "CREATE TABLE mig_ok (id int)");
  h.Version("0002_bad", "CREATE TABLE mig_bad (id int); SELEC 1");
  h.Version("0003_never", "CREATE TABLE mig_never (id int)");
  auto m = h.Make("mig_failing");
  ASSERT_TRUE(m.has_value());
  Error err = (*m)->Apply(bg);
  EXPECT_EQ(err.Message(),
            "version 0002_bad: tx.ExecContext: ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
  EXPECT_THAT(h.sink->Messages(), ElementsAre("migration applied", "migration failed, stopping"));
  auto failed = h.sink->Records()[1];
  EXPECT_EQ(failed["level"], "ERROR");
  EXPECT_EQ(failed["version"], "0002_bad");
  EXPECT_EQ(h.Recorded("mig_failing"), std::vector<std::string>{"0001_ok"});
  EXPECT_FALSE(h.db->Exec(bg, "SELECT * FROM mig_bad").has_value());  // rolled back with its record
  EXPECT_FALSE(h.db->Exec(bg, "SELECT * FROM mig_never").has_value());
}

// Without a transaction the failing script leaves no record, and the error carries the
// mg.db.ExecContext prefix of the direct path.
TEST(Migrator, WithoutTransactionAFailedScriptIsNotRecorded) {
  Harness h("notx");
  h.Version("0001_partial", "CREATE TABLE mig_partial (id int); SELEC 1");
  auto m = New(h.db, {WithDirectory(h.dir.string()), WithPlaceholderStyle("dollar"), WithTableName("mig_notx"),
                      WithNoTransaction()});
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT((*m)->Apply(bg).Message(), ::testing::StartsWith("version 0001_partial: mg.db.ExecContext: ERROR: "));
  EXPECT_TRUE(h.Recorded("mig_notx").empty());
}

// An empty directory is valid and has nothing pending. Up scripts without down scripts are listed
// in sorted order, while the down-only "0002_orphan" is ignored. A missing directory and a missing
// source both fail in New.
TEST(Migrator, SourceProblemsFailNew) {
  Harness h("problems");
  auto empty = h.Make("mig_empty");
  ASSERT_TRUE(empty.has_value());
  ASSERT_FALSE((*empty)->Apply(bg));
  EXPECT_EQ(h.sink->Messages().back(), "no pending migrations");

  h.File("0001_a.up.sql", "SELECT 1");
  h.File("0003_c.up.sql", "SELECT 1");
  h.File("0002_orphan.down.sql", "SELECT 1");
  auto missingDown = h.Make("mig_x");
  ASSERT_FALSE(missingDown.has_value());
  EXPECT_EQ(missingDown.error().Message(), "zarnmigration.New: missing .down.sql for versions: [0001_a 0003_c]");

  auto missingDir = New(h.db, {WithDirectory((h.dir / "absent").string())});
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().Message(),
            "zarnmigration.New: os.ReadDir: open " + (h.dir / "absent").string() + ": no such file or directory");

  EXPECT_EQ(New(h.db, {}).error().Message(),
            "zarnmigration: no migration source configured; use WithEmbedFS or WithDirectory");
}

// An empty down script is accepted; only its presence is checked. A Migrator built directly keeps
// the "?" default.
TEST(Migrator, EmbeddedFilesAndPlaceholders) {
  Harness h("embed");
  auto m = New(h.db, {WithEmbedFS({{"0001_e.up.sql", "CREATE TABLE mig_e (id int)"}, {"0001_e.down.sql", ""}}),
                      WithPlaceholderStyle("dollar"), WithTableName("mig_embed")});
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE((*m)->Apply(bg));
  EXPECT_EQ(h.Recorded("mig_embed"), std::vector<std::string>{"0001_e"});
  EXPECT_EQ((*m)->paramPlaceholder(1), "$1");
  Migrator plain(h.db);
  EXPECT_EQ(plain.paramPlaceholder(1), "?");
}

}  // namespace
}  // namespace zarnmigration
