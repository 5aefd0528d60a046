/*
 * Serves operational reads and coordinates scheduled sync runs across instances. AccountGauges
 * reads profile figures, HistoryStamp reads a change marker for the sample history, and
 * SchemaVersion reads the newest applied migration. The sync-run calls let one instance claim a
 * tick, record its counts and prune old runs. A claim is a single conditional insert keyed by the
 * tick, so no lock is held while the run goes on. FinishSyncRun closes the run, and until then no
 * other tick can be claimed unless the open run is older than the stale bound.
 */
#include "internal/core/repository/dbo/profile.hpp"
#include "internal/core/repository/repository.hpp"

namespace quotarium::repository {

namespace errors = platform::errors;
namespace sql = platform::sql;

namespace {

// The projection is reported only while PROJECTED_UNTIL, which StoreFigures sets to the month end,
// is later than the database's now(); after that the gauge is NULL.
const char* const kGauges =
    "SELECT NAME, ENABLED, MONTHLY_SPEND_USD, MONTHLY_LIMIT_USD, USAGE_PERCENT, LAST_SYNC, LAST_SYNC_ERROR, "
    "CASE WHEN PROJECTED_UNTIL > now() THEN PROJECTED_SPEND_USD END FROM PROFILES ORDER BY CREATED_AT";
// An empty migrations table yields the empty text rather than NULL.
const char* const kSchemaVersion = "SELECT coalesce(max(version), '') FROM schema_migrations";
// The newest sample (an index's last entry), and the profiles' number and newest creation.
const char* const kHistoryStamp =
    "SELECT concat_ws('/', (SELECT max(SAMPLED_AT) FROM SPEND_SAMPLES), count(*), max(CREATED_AT)) FROM PROFILES";
// The tick's row goes in unless a run younger than $4 is unfinished; a tick
// already claimed is left alone (ON CONFLICT): nothing is held across the run.
const char* const kClaim =
    "INSERT INTO SYNC_RUNS (SCHEDULED_FOR, CLAIMED_BY, CLAIMED_AT) SELECT $1, $2, $3 "
    "WHERE NOT EXISTS (SELECT 1 FROM SYNC_RUNS WHERE FINISHED_AT IS NULL AND CLAIMED_AT > $4) "
    "ON CONFLICT (SCHEDULED_FOR) DO NOTHING RETURNING CLAIMED_BY";
// Finds the holder for a failed claim from the tick's own claimant and the newest unfinished run
// claimed after $2, keeping a single row.
const char* const kHolder =
    "SELECT CLAIMED_BY FROM SYNC_RUNS WHERE SCHEDULED_FOR = $1 "
    "UNION ALL (SELECT CLAIMED_BY FROM SYNC_RUNS WHERE FINISHED_AT IS NULL AND CLAIMED_AT > $2 "
    "ORDER BY CLAIMED_AT DESC LIMIT 1) LIMIT 1";
const char* const kFinish =
    "UPDATE SYNC_RUNS SET FINISHED_AT = $2, OK_COUNT = $3, FAILED_COUNT = $4 WHERE SCHEDULED_FOR = $1";
// Runs are pruned by claim time, whether or not they finished.
const char* const kPrune = "DELETE FROM SYNC_RUNS WHERE CLAIMED_AT < $1";

class opsStore : public service::OpsStore {
 public:
  explicit opsStore(std::shared_ptr<sql::DB> db) : db(std::move(db)) {}

  // Only the gauge columns are scanned; ID, API key and the other Profile fields keep their
  // defaults.
  std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& ctx) const override {
    auto rows = db->Query(ctx, kGauges);
    if (!rows) return std::unexpected(errors::Wrap("repo.db.QueryContext", rows.error()));
    std::vector<domain::Profile> out;
    while (rows->Next()) {
      domain::Profile p;
      sql::NullString syncError;
      sql::Value projected;  // NULL or a float8
      if (Error err = rows->Scan({&p.Name, &p.Enabled, &p.MonthlySpendUSD, &p.MonthlyLimitUSD, &p.UsagePercent,
                                  &p.LastSync, &syncError, &projected})) {
        return std::unexpected(errors::Wrap("rows.Scan", err));
      }
      p.LastSyncError = syncError.Valid ? std::move(syncError.String) : "";
      // A NULL projection leaves ProjectedSpendUSD as the fresh Profile has it.
      if (auto* v = std::get_if<double>(&projected)) p.ProjectedSpendUSD = *v;
      out.push_back(std::move(p));
    }
    return out;
  }

  std::expected<std::string, Error> SchemaVersion(const Context& ctx) const override {
    std::string v;
    if (Error err = db->QueryRow(ctx, kSchemaVersion).Scan({&v})) {
      return std::unexpected(errors::Wrap("row.Scan", err));
    }
    return v;
  }

  std::expected<std::string, Error> HistoryStamp(const Context& ctx) const override {
    std::string v;
    if (Error err = db->QueryRow(ctx, kHistoryStamp).Scan({&v})) {
      return std::unexpected(errors::Wrap("row.Scan", err));
    }
    return v;
  }

  // Example: instances A and B claim the same tick. A's insert returns a row, so A gets {true,
  // "A"}; B's insert conflicts, so B gets a claim naming A as holder. If the holder lookup finds
  // no row, the claim is returned with an empty holder instead of an error.
  std::expected<Claim, Error> ClaimSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor,
                                           const std::string& instance, const zarntypes::Time& now,
                                           const zarntypes::Time& staleBefore) const override {
    auto rows = db->Query(ctx, kClaim, {scheduledFor, instance, now, staleBefore});
    if (!rows) return std::unexpected(errors::Wrap("repo.db.QueryContext", rows.error()));
    if (rows->Next()) return Claim{true, instance};
    Claim c;
    if (Error err = db->QueryRow(ctx, kHolder, {scheduledFor, staleBefore}).Scan({&c.holder})) {
      if (!errors::Is(err, sql::ErrNoRows())) return std::unexpected(errors::Wrap("row.Scan", err));
    }
    return c;
  }

  Error FinishSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor, const zarntypes::Time& now, int64_t ok,
                      int64_t failed) const override {
    auto res = db->Exec(ctx, kFinish, {scheduledFor, now, ok, failed});
    return res ? Error() : errors::Wrap("repo.db.ExecContext", res.error());
  }

  std::expected<int64_t, Error> PruneSyncRuns(const Context& ctx, const zarntypes::Time& before) const override {
    auto res = db->Exec(ctx, kPrune, {before});
    if (!res) return std::unexpected(errors::Wrap("repo.db.ExecContext", res.error()));
    return res->RowsAffected();
  }

 private:
  std::shared_ptr<sql::DB> db;
};

}  // namespace

std::shared_ptr<service::OpsStore> newOpsStore(std::shared_ptr<sql::DB> db) {
  return std::make_shared<opsStore>(std::move(db));
}

}  // namespace quotarium::repository
