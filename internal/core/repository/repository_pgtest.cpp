#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/repository/repository.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/pgtest.hpp"

namespace quotarium::repository {
namespace {

using namespace std::chrono_literals;
namespace pgtest = platform::sql::pgtest;
const platform::context::Context bg = platform::context::Background();

class RepositoryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pool = platform::sql::Pool::New(pgtest::DB().ConnInfo());
    db_ = new std::shared_ptr<platform::sql::DB>(std::make_shared<platform::sql::DB>(*pool));
    auto script = platform::fs::ReadFile(std::string(QUOTARIUM_SOURCE_DIR) + "/migrations/0001_create_profiles.up.sql");
    ASSERT_TRUE(script.has_value());
    auto res = (*db_)->Exec(bg, *script);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  void SetUp() override { ASSERT_TRUE(db()->Exec(bg, "DELETE FROM PROFILES").has_value()); }
  static std::shared_ptr<platform::sql::DB> db() { return *db_; }

  static domain::Profile NewProfile(const std::string& name) {
    domain::Profile p;
    p.ID = zarntypes::NewUUID();
    p.Name = name;
    p.APIKey = "key-" + name;
    p.AccountID = "acct-" + name;
    p.Enabled = true;
    p.MonthlySpendUSD = 1.5;
    p.CreatedAt = zarntypes::Time::Now();
    p.UpdatedAt = p.CreatedAt;
    return p;
  }

  std::string Raw(const std::string& column, const std::string& name) {
    platform::sql::NullString v;
    auto err = db()->QueryRow(bg, "SELECT " + column + "::text FROM PROFILES WHERE NAME = $1", {name}).Scan({&v});
    EXPECT_FALSE(err) << err.Message();
    return v.Valid ? "'" + v.String + "'" : "NULL";
  }

  static inline std::shared_ptr<platform::sql::DB>* db_ = nullptr;
};

TEST_F(RepositoryTest, NewProfilesReadBackWithoutSyncState) {
  Repository repo = New(db());
  domain::Profile p = NewProfile("alpha");
  ASSERT_FALSE(repo.Create(bg, p));
  auto got = repo.GetByName(bg, "alpha");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->APIKey, "key-alpha");
  EXPECT_EQ(got->AccountID, "acct-alpha");
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->MonthlySpendUSD, 1.5);
  EXPECT_TRUE(got->LastSync.IsZero());
  EXPECT_EQ(got->LastSyncError, "");
  EXPECT_EQ(Raw("LAST_SYNC_ERROR", "alpha"), "NULL");
  // Microseconds survive; the store keeps what the database keeps.
  EXPECT_LT(std::chrono::abs(got->CreatedAt.Sub(p.CreatedAt)), 1us);

  auto dup = repo.Create(bg, NewProfile("alpha"));
  EXPECT_THAT(dup.Message(), ::testing::StartsWith("r.Profile.Create: repo.db.ExecContext: ERROR: duplicate key"));
}

TEST_F(RepositoryTest, UpdateQuotaWritesNullTimeAndEmptyText) {
  Repository repo = New(db());
  ASSERT_FALSE(repo.Create(bg, NewProfile("beta")));
  auto now = zarntypes::Time::Now();
  ASSERT_FALSE(repo.UpdateQuota(bg, "beta", 25, 100, 25, now, ""));
  EXPECT_EQ(Raw("LAST_SYNC_ERROR", "beta"), "''");
  auto synced = *repo.GetByName(bg, "beta");
  EXPECT_EQ(synced.UsagePercent, 25);
  EXPECT_LT(std::chrono::abs(synced.LastSync.Sub(now)), 1us);
  EXPECT_EQ(synced.LastSyncError, "");

  ASSERT_FALSE(repo.UpdateQuota(bg, "beta", 0, 0, 0, zarntypes::Time(), "HTTP 500: oops"));
  EXPECT_EQ(Raw("LAST_SYNC", "beta"), "NULL");
  auto failed = *repo.GetByName(bg, "beta");
  EXPECT_TRUE(failed.LastSync.IsZero());
  EXPECT_EQ(failed.LastSyncError, "HTTP 500: oops");
  EXPECT_TRUE(failed.UpdatedAt.After(synced.UpdatedAt));
  EXPECT_FALSE(repo.UpdateQuota(bg, "nobody", 1, 1, 1, now, ""));  // no row: still a success
}

TEST_F(RepositoryTest, UpdateKeepsTheGivenUpdatedAt) {
  Repository repo = New(db());
  ASSERT_FALSE(repo.Create(bg, NewProfile("gamma")));
  std::string before = Raw("UPDATED_AT", "gamma");
  auto p = *repo.GetByName(bg, "gamma");
  p.Enabled = false;
  p.AccountID = "resolved";
  ASSERT_FALSE(repo.Update(bg, p));
  auto after = *repo.GetByName(bg, "gamma");
  EXPECT_FALSE(after.Enabled);
  EXPECT_EQ(after.AccountID, "resolved");
  EXPECT_EQ(Raw("UPDATED_AT", "gamma"), before);
}

TEST_F(RepositoryTest, MissingNamesAndDeletes) {
  Repository repo = New(db());
  auto missing = repo.GetByName(bg, "ghost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "r.Profile.GetByName: profile not found: ghost");
  EXPECT_FALSE(repo.Delete(bg, "ghost"));
  ASSERT_FALSE(repo.Create(bg, NewProfile("delta")));
  EXPECT_FALSE(repo.Delete(bg, "delta"));
  EXPECT_FALSE(repo.GetByName(bg, "delta").has_value());
}

TEST_F(RepositoryTest, GetAllIsOldestFirstAndFailsOnANullKey) {
  Repository repo = New(db());
  EXPECT_TRUE(repo.GetAll(bg)->empty());
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_FALSE(repo.Create(bg, NewProfile(name)));
  }
  auto all = repo.GetAll(bg);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.Name);
  EXPECT_THAT(names, ::testing::ElementsAre("first", "second", "third"));

  ASSERT_TRUE(db()->Exec(bg, "ALTER TABLE PROFILES ALTER COLUMN API_KEY DROP NOT NULL").has_value());
  ASSERT_TRUE(db()->Exec(bg, "UPDATE PROFILES SET API_KEY = NULL WHERE NAME = 'second'").has_value());
  auto broken = repo.GetAll(bg);
  ASSERT_TRUE(db()->Exec(bg, "DELETE FROM PROFILES WHERE API_KEY IS NULL").has_value());
  ASSERT_TRUE(db()->Exec(bg, "ALTER TABLE PROFILES ALTER COLUMN API_KEY SET NOT NULL").has_value());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(),
            "r.Profile.GetAll: rows.Scan: sql: Scan error on column index 2, name \"api_key\": converting NULL to "
            "string is unsupported");
}

TEST_F(RepositoryTest, CancelledContextFailsTheStatement) {
  Repository repo = New(db());
  auto [ctx, cancel] = platform::context::WithCancel(bg);
  cancel();
  auto all = repo.GetAll(ctx);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "r.Profile.GetAll: repo.db.QueryContext: context canceled");
}

}  // namespace
}  // namespace quotarium::repository
