/*
 * Runs the repository against a real PostgreSQL database from pgtest. The suite opens one
 * connection pool once and applies the migration scripts, and SetUp deletes every PROFILES row
 * before each test. Each test builds a Repository with New over that shared DB and drives it
 * through its public calls. Results are checked through the repository and, via Raw, through the
 * stored column text, so NULL versus empty string and timestamp precision show. The tests cover
 * creation and reads, quota updates, deletes, ordering, context cancellation, alert recording and
 * claiming, and the spend projection kept beside the figures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/core/repository/repository.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/pgtest.hpp"

namespace quotarium::repository {
namespace {

using namespace std::chrono_literals;
namespace pgtest = platform::sql::pgtest;
// One Background context, used by every statement except where a test derives and cancels its own.
const platform::context::Context bg = platform::context::Background();

class RepositoryTest : public testing::Test {
 protected:
  // Runs once for the whole suite, so all tests share one pool; if the migrations fail, the
  // database error message is reported with the assertion.
  static void SetUpTestSuite() {
    auto pool = platform::sql::Pool::New(pgtest::DB().ConnInfo());
    // Held through a pointer to a shared_ptr so the static member can start as nullptr and be
    // filled here; db() copies the shared_ptr out for each use.
    db_ = new std::shared_ptr<platform::sql::DB>(std::make_shared<platform::sql::DB>(*pool));
    // Applies the up-migration scripts from the source tree's migrations directory, giving the
    // schema the repository reads and writes.
    auto res = (*db_)->Exec(bg, pgtest::UpScripts(std::string(QUOTARIUM_SOURCE_DIR) + "/migrations"));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
  }
  // Alert events rely on going with their profile (checked at the end of
  // StoreFiguresRecordsEachCrossingOnce), so clearing PROFILES is enough between tests.
  void SetUp() override { ASSERT_TRUE(db()->Exec(bg, "DELETE FROM PROFILES").has_value()); }
  static std::shared_ptr<platform::sql::DB> db() { return *db_; }

  // Builds a complete profile whose key and account derive from the name, e.g. "alpha" gives
  // key-alpha and acct-alpha, with spend 1.5 and equal created and updated times; no sync fields
  // are set.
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

  // Reads one column of the named profile cast to text, so the result shows what is really stored:
  // a value comes back quoted and SQL NULL as bare NULL, e.g. an empty string gives '' and not
  // NULL. The column name is spliced into the SQL, so only fixed column names are passed.
  std::string Raw(const std::string& column, const std::string& name) {
    platform::sql::NullString v;
    auto err = db()->QueryRow(bg, "SELECT " + column + "::text FROM PROFILES WHERE NAME = $1", {name}).Scan({&v});
    EXPECT_FALSE(err) << err.Message();
    return v.Valid ? "'" + v.String + "'" : "NULL";
  }

  static inline std::shared_ptr<platform::sql::DB>* db_ = nullptr;
};

// A never-synced profile reads back with a zero LastSync and an empty LastSyncError while the
// column itself holds NULL, so the repository maps NULL to empty on read.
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

  // A second profile with the same name but a new ID hits the unique constraint; the message
  // carries the repository's and the driver's prefixes ahead of the database error.
  auto dup = repo.Create(bg, NewProfile("alpha"));
  EXPECT_THAT(dup.Message(), ::testing::StartsWith("r.Profile.Create: repo.db.ExecContext: ERROR: duplicate key"));
}

// UpdateQuota stores an empty sync error as empty text, not NULL, and a zero time as NULL; a later
// failed sync also clears LastSync and moves UpdatedAt forward.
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

  // Zero figures, a zero time and an error text: the same shape ensureAccountID writes when an
  // account can't be resolved.
  ASSERT_FALSE(repo.UpdateQuota(bg, "beta", 0, 0, 0, zarntypes::Time(), "HTTP 500: oops"));
  EXPECT_EQ(Raw("LAST_SYNC", "beta"), "NULL");
  auto failed = *repo.GetByName(bg, "beta");
  EXPECT_TRUE(failed.LastSync.IsZero());
  EXPECT_EQ(failed.LastSyncError, "HTTP 500: oops");
  EXPECT_TRUE(failed.UpdatedAt.After(synced.UpdatedAt));
  EXPECT_FALSE(repo.UpdateQuota(bg, "nobody", 1, 1, 1, now, ""));  // no row: still a success
}

// Update writes the UpdatedAt carried by the profile rather than a new time; GetByName returned
// the stored value, so the column's text is identical before and after.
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

// A missing name is an error from GetByName, but Delete of a missing name succeeds.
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

// GetAll gives an empty list on an empty table and rows in creation order, and a NULL in a column
// it reads as a string fails the whole call.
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

  // The NOT NULL constraint is dropped just long enough to plant a NULL key; the row is removed
  // and the constraint restored before any assertion, so a failed check returning early can't
  // leave the schema changed for later tests.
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

// A context cancelled before the call makes the query fail with the cancellation error instead of
// returning rows.
TEST_F(RepositoryTest, CancelledContextFailsTheStatement) {
  Repository repo = New(db());
  auto [ctx, cancel] = platform::context::WithCancel(bg);
  cancel();
  auto all = repo.GetAll(ctx);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Message(), "r.Profile.GetAll: repo.db.QueryContext: context canceled");
}

// The figures and the plan's events in one statement: each threshold once per
// profile and period, the highest new one in the plan's state, the rest superseded.
TEST_F(RepositoryTest, StoreFiguresRecordsEachCrossingOnce) {
  Repository repo = New(db());
  ASSERT_FALSE(repo.Create(bg, NewProfile("eps")));
  // Builds a plan for the given crossed thresholds with one fresh ID per threshold, matched by
  // position, in a fixed default period.
  auto plan = [](std::vector<double> crossed, std::string period = "2026-12-01") {
    service::AlertPlan p{.PeriodStart = std::move(period), .Crossed = std::move(crossed), .FirstState = "pending"};
    for (size_t i = 0; i < p.Crossed.size(); ++i) p.IDs.push_back(zarntypes::NewUUID());
    return p;
  };
  auto at = zarntypes::Time::Now();
  domain::QuotaData q{90, 100, 90};
  // Spend 90 of 100 with 50 and 80 crossed: both are recorded, the highest (80) takes FirstState
  // and 50 is superseded.
  auto first = repo.StoreFigures(bg, "eps", q, at, plan({50, 80}));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  std::map<double, std::string> states;
  for (const auto& e : *first) states[e.ThresholdPercent] = e.State;
  EXPECT_EQ(states, (std::map<double, std::string>{{50, "superseded"}, {80, "pending"}}));
  EXPECT_EQ((*first)[0].Profile, "eps");
  EXPECT_EQ((*first)[0].AccountID, "acct-eps");
  EXPECT_EQ((*first)[0].PeriodStart, "2026-12-01");
  EXPECT_EQ(repo.GetByName(bg, "eps")->MonthlySpendUSD, 90);

  EXPECT_TRUE(repo.StoreFigures(bg, "eps", q, at, plan({50, 80}))->empty());  // the same month: nothing again
  // At spend 100 only the 100 threshold is new within the period, so a single pending event comes
  // back.
  auto more = repo.StoreFigures(bg, "eps", {100, 100, 100}, at, plan({50, 80, 100}));
  ASSERT_EQ(more->size(), 1u);
  EXPECT_EQ((*more)[0].ThresholdPercent, 100);
  EXPECT_EQ((*more)[0].State, "pending");
  EXPECT_EQ(repo.StoreFigures(bg, "eps", q, at, plan({50, 80}, "2027-01-01"))->size(), 2u);  // a new month re-arms

  auto p = *repo.GetByName(bg, "eps");
  p.Enabled = false;
  ASSERT_FALSE(repo.Update(bg, p));
  EXPECT_TRUE(repo.StoreFigures(bg, "eps", q, at, plan({50}, "2027-02-01"))->empty());  // disabled: never fires

  // Five events for eps: two, then one, then two from the calls above. An empty profile name is
  // accepted, and the limit of 2 caps the count.
  auto listed = repo.ListAlerts(bg, "eps", 200);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ(repo.ListAlerts(bg, "nobody", 200)->size(), 0u);
  EXPECT_EQ(repo.ListAlerts(bg, "", 2)->size(), 2u);

  // Per-profile thresholds round-trip as given and nullopt clears them; unlike UpdateQuota, an
  // unknown name is an error here.
  EXPECT_FALSE(repo.SetAlertThresholds(bg, "eps", std::vector<double>{25, 75.5}));
  EXPECT_EQ(repo.GetByName(bg, "eps")->AlertThresholds, (std::vector<double>{25, 75.5}));
  EXPECT_FALSE(repo.SetAlertThresholds(bg, "eps", std::nullopt));
  EXPECT_FALSE(repo.GetByName(bg, "eps")->AlertThresholds.has_value());
  EXPECT_EQ(repo.SetAlertThresholds(bg, "ghost", std::nullopt).Message(),
            "r.Alerts.SetAlertThresholds: profile not found: ghost");

  ASSERT_FALSE(repo.Delete(bg, "eps"));
  EXPECT_EQ(repo.ListAlerts(bg, "", 200)->size(), 0u);  // removed with their profile
}

// The projection kept with the figures is the history's own at each sync:
// syncs every 50 minutes over 15 days in New York's months, across a month's
// turn, through unchanged figures (no sample), a fall in spend, a zero limit,
// and rows whose run start is lost (stored before it was kept).
TEST_F(RepositoryTest, StoredProjectionIsTheHistorysAtEachSync) {
  Repository repo = New(db());
  ASSERT_FALSE(repo.Create(bg, NewProfile("eta")));
  // Sync times are taken in New York local time, so month boundaries come from that zone rather
  // than UTC.
  auto ny = *platform::chrono::Location::Load("America/New_York");
  auto t = platform::chrono::ParseRFC3339("2026-11-27T00:00:00Z")->In(ny);
  double spend = 100;
  uint32_t seed = 7;
  int withProjection = 0;
  // 450 syncs 50 minutes apart span 22500 minutes, about 15.6 days.
  for (int i = 0; i < 450; ++i, t = t.Add(50min)) {
    // The seed is updated the same way every run, so the sequence of spend changes, and thus the
    // test, is repeatable.
    seed = seed * 1103515245 + 12345;
    if (i == 122)
      spend = 0.5;  // the first sync of December in New York: a new month, and a fall
    else if (i == 360)
      spend *= 0.7;  // a credit, after 8 days of rising spend
    else if (seed % 4 != 0)
      spend += (seed >> 8) % 1000 / 100.0;  // else unchanged: no sample within the hour
    // For syncs 180 to 189 the limit is zero, which the stored projection must handle the same way
    // the history's does.
    double limit = i >= 180 && i < 190 ? 0 : 1000;
    // Every 40th sync clears SERIES_STARTED_AT on all rows, as for rows stored before the run
    // start was kept; the next StoreFigures must still match the history's projection.
    if (i % 40 == 39) ASSERT_TRUE(db()->Exec(bg, "UPDATE PROFILES SET SERIES_STARTED_AT = NULL").has_value());

    // The plan carries only the period and month bounds and no crossed thresholds, so these syncs
    // record figures without alerts.
    const auto [start, end] = domain::MonthOf(t);
    service::AlertPlan plan{
        .PeriodStart = domain::PeriodStart(t), .MonthStart = zarntypes::Time(start), .MonthEnd = zarntypes::Time(end)};
    auto stored = repo.StoreFigures(bg, "eta", {spend, limit, 0}, zarntypes::Time(t), plan);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();

    // Samples from 60 days back cover the whole run, and eta is the only profile, so exactly one
    // series comes back.
    auto samples = repo.ListSamples(bg, zarntypes::Time(t.Add(-24h * 60)), "eta");
    ASSERT_TRUE(samples.has_value() && samples->size() == 1);
    // The expected value is recomputed from the stored samples with the same Project the history
    // view uses; the stored column must be NULL exactly when Project gives none.
    auto want = domain::Project(samples->front().Samples, t);
    platform::sql::Value got;
    // PROFILES holds only eta, so the unfiltered query reads its row.
    ASSERT_FALSE(db()->QueryRow(bg, "SELECT PROJECTED_SPEND_USD FROM PROFILES").Scan({&got}));
    ASSERT_EQ(std::holds_alternative<double>(got), want.has_value()) << "sync " << i;
    if (want) {
      ++withProjection;
      // The tolerance is one part per million of the expected month-end spend.
      EXPECT_NEAR(std::get<double>(got), want->MonthEndSpendUSD, 1e-6 * want->MonthEndSpendUSD) << "sync " << i;
    }
  }
  // Most syncs must carry a projection, so the check above isn't passing only on NULLs.
  EXPECT_GT(withProjection, 350);
}

// A due event is taken by one claimer at a time and comes back when its lease runs out.
TEST_F(RepositoryTest, ClaimingDueAlerts) {
  Repository repo = New(db());
  ASSERT_FALSE(repo.Create(bg, NewProfile("zeta")));
  auto now = zarntypes::Time::Now();
  service::AlertPlan plan{
      .PeriodStart = "2026-12-01", .Crossed = {80}, .IDs = {zarntypes::NewUUID()}, .FirstState = "pending"};
  ASSERT_EQ(repo.StoreFigures(bg, "zeta", {80, 100, 80}, now, plan)->size(), 1u);
  // The new pending event is due at the sync time itself.
  EXPECT_LT(std::chrono::abs(repo.NextAlertDue(bg)->Sub(now)), 1us);

  auto later = zarntypes::Time(now.Add(1s));
  // Claiming one second later counts the first attempt and leases the event for 60 s.
  auto claimed = repo.ClaimDueAlert(bg, later, 60s);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value()) << (claimed ? "" : claimed.error().Message());
  EXPECT_EQ((*claimed)->Attempts, 1);
  EXPECT_EQ((*claimed)->ID, plan.IDs[0]);
  EXPECT_FALSE(repo.ClaimDueAlert(bg, later, 60s)->has_value());                         // leased
  // The lease taken at now+1 s ends at now+61 s, so a claim at now+62 s succeeds and makes a
  // second attempt.
  EXPECT_TRUE(repo.ClaimDueAlert(bg, zarntypes::Time(now.Add(62s)), 60s)->has_value());  // the lease ran out

  // Finishing as delivered with a zero next time leaves nothing due, which NextAlertDue reports as
  // a zero time.
  ASSERT_FALSE(repo.FinishAlert(bg, plan.IDs[0], "delivered", zarntypes::Time(), ""));
  EXPECT_TRUE(repo.NextAlertDue(bg)->IsZero());
  auto listed = *repo.ListAlerts(bg, "zeta", 200);
  EXPECT_EQ(listed[0].State, "delivered");
  // Two claims made two attempts, though only one delivery was finished.
  EXPECT_EQ(listed[0].Attempts, 2);
}

}  // namespace
}  // namespace quotarium::repository
