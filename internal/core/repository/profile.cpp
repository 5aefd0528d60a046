/*
 * Reads and writes PROFILES rows with fixed statements, converting between the row record and
 * domain::Profile through the dbo helpers. profileRepository is the six-operation store.
 * Repository's profile methods forward to it and prefix any failure, and New builds the whole
 * Repository from one database handle shared with the alert and ops stores.
 */
#include "internal/core/repository/dbo/profile.hpp"

#include "internal/core/repository/repository.hpp"

namespace quotarium::repository {

namespace errors = platform::errors;
namespace sql = platform::sql;

namespace {

// Oldest profiles come first; the column list is the order ScanRow reads.
const char* const kGetAll =
    "SELECT ID, NAME, API_KEY, ACCOUNT_ID, ENABLED, MONTHLY_SPEND_USD, MONTHLY_LIMIT_USD, USAGE_PERCENT, LAST_SYNC, "
    "LAST_SYNC_ERROR, CREATED_AT, UPDATED_AT, ALERT_THRESHOLDS FROM PROFILES ORDER BY CREATED_AT";
const char* const kGetByName =
    "SELECT ID, NAME, API_KEY, ACCOUNT_ID, ENABLED, MONTHLY_SPEND_USD, MONTHLY_LIMIT_USD, USAGE_PERCENT, LAST_SYNC, "
    "LAST_SYNC_ERROR, CREATED_AT, UPDATED_AT, ALERT_THRESHOLDS FROM PROFILES WHERE NAME = $1";
// LAST_SYNC, LAST_SYNC_ERROR and ALERT_THRESHOLDS are not written on create; thresholds are set
// later through SetAlertThresholds.
const char* const kCreate =
    "INSERT INTO PROFILES (ID, NAME, API_KEY, ACCOUNT_ID, ENABLED, MONTHLY_SPEND_USD, MONTHLY_LIMIT_USD, "
    "USAGE_PERCENT, CREATED_AT, UPDATED_AT) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// Touches only the key, account and enabled flag, so figures and thresholds survive an edit.
const char* const kUpdate =
    "UPDATE PROFILES SET API_KEY = $1, ACCOUNT_ID = $2, ENABLED = $3, UPDATED_AT = $4 WHERE NAME = $5";
const char* const kDelete = "DELETE FROM PROFILES WHERE NAME = $1";
// Stores the figures alone, without the sample, projection or alert events that StoreFigures
// writes along with them.
const char* const kUpdateQuota =
    "UPDATE PROFILES SET MONTHLY_SPEND_USD = $1, MONTHLY_LIMIT_USD = $2, USAGE_PERCENT = $3, LAST_SYNC = $4, "
    "LAST_SYNC_ERROR = $5, UPDATED_AT = $6 WHERE NAME = $7";

// Generic over the rows type. The pointer order must match the SELECT lists and ProfileRow's field
// order.
Error ScanRow(auto& rows, dbo::ProfileRow& r) {
  return rows.Scan({&r.ID, &r.Name, &r.APIKey, &r.AccountID, &r.Enabled, &r.MonthlySpendUSD, &r.MonthlyLimitUSD,
                    &r.UsagePercent, &r.LastSync, &r.LastSyncError, &r.CreatedAt, &r.UpdatedAt, &r.AlertThresholds});
}

class profileRepository : public ProfileRepository {
 public:
  explicit profileRepository(std::shared_ptr<sql::DB> db) : db(std::move(db)) {}

  // After the loop, rows->Err reports a failure that stopped Next early, which would otherwise
  // look like a shorter list.
  std::expected<std::vector<domain::Profile>, Error> GetAll(const Context& ctx) const override {
    auto rows = db->Query(ctx, kGetAll);
    if (!rows) return std::unexpected(errors::Wrap("repo.db.QueryContext", rows.error()));
    std::vector<domain::Profile> out;
    while (rows->Next()) {
      dbo::ProfileRow r;
      if (Error err = ScanRow(*rows, r)) return std::unexpected(errors::Wrap("rows.Scan", err));
      out.push_back(dbo::ToDomain(std::move(r)));
    }
    if (Error err = rows->Err()) return std::unexpected(errors::Wrap("rows.Err", err));
    return out;
  }

  // Only the first matching row is read; no row gives a "profile not found" error naming the
  // profile.
  std::expected<domain::Profile, Error> GetByName(const Context& ctx, const std::string& name) const override {
    auto rows = db->Query(ctx, kGetByName, {name});
    if (!rows) return std::unexpected(errors::Wrap("sqlRow.Scan", rows.error()));
    if (!rows->Next()) return std::unexpected(errors::New("profile not found: " + name));
    dbo::ProfileRow r;
    if (Error err = ScanRow(*rows, r)) return std::unexpected(errors::Wrap("sqlRow.Scan", err));
    return dbo::ToDomain(std::move(r));
  }

  // Goes through FromDomain so the values are bound as the row record holds them.
  Error Create(const Context& ctx, const domain::Profile& p) const override {
    dbo::ProfileRow r = dbo::FromDomain(p);
    return Exec(ctx, kCreate,
                {r.ID, r.Name, r.APIKey, r.AccountID, r.Enabled, r.MonthlySpendUSD, r.MonthlyLimitUSD, r.UsagePercent,
                 r.CreatedAt, r.UpdatedAt});
  }

  // Matches by name. An update or delete that matches no row still returns no error, unlike
  // SetAlertThresholds.
  Error Update(const Context& ctx, const domain::Profile& p) const override {
    return Exec(ctx, kUpdate, {p.APIKey, p.AccountID, p.Enabled, p.UpdatedAt, p.Name});
  }

  Error Delete(const Context& ctx, const std::string& name) const override { return Exec(ctx, kDelete, {name}); }

  // LAST_SYNC takes the caller's time, while UPDATED_AT takes the current clock.
  Error UpdateQuota(const Context& ctx, const std::string& name, double spend, double limit, double percent,
                    const zarntypes::Time& lastSync, const std::string& syncError) const override {
    return Exec(ctx, kUpdateQuota, {spend, limit, percent, lastSync, syncError, zarntypes::Time::Now(), name});
  }

 private:
  // Runs one statement and keeps only its error, prefixed with the database call's name.
  Error Exec(const Context& ctx, const char* query, std::vector<sql::Arg> args) const {
    auto res = db->Exec(ctx, query, std::move(args));
    return res ? Error() : errors::Wrap("repo.db.ExecContext", res.error());
  }

  std::shared_ptr<sql::DB> db;
};

}  // namespace

std::shared_ptr<ProfileRepository> newProfileRepository(std::shared_ptr<sql::DB> db) {
  return std::make_shared<profileRepository>(std::move(db));
}

// The profile store and the alert and ops stores that Repository's constructor builds all share
// db.
Repository New(std::shared_ptr<sql::DB> db) { return Repository(newProfileRepository(db), db); }

// Each profile method below forwards to Profile and, on failure, prefixes the error with the store
// call's name.
std::expected<std::vector<domain::Profile>, Error> Repository::GetAll(const Context& ctx) const {
  auto r = Profile->GetAll(ctx);
  if (!r) return std::unexpected(errors::Wrap("r.Profile.GetAll", r.error()));
  return r;
}

std::expected<domain::Profile, Error> Repository::GetByName(const Context& ctx, const std::string& name) const {
  auto r = Profile->GetByName(ctx, name);
  if (!r) return std::unexpected(errors::Wrap("r.Profile.GetByName", r.error()));
  return r;
}

Error Repository::Create(const Context& ctx, const domain::Profile& p) const {
  return errors::Wrap("r.Profile.Create", Profile->Create(ctx, p));
}

Error Repository::Update(const Context& ctx, const domain::Profile& p) const {
  return errors::Wrap("r.Profile.Update", Profile->Update(ctx, p));
}

Error Repository::Delete(const Context& ctx, const std::string& name) const {
  return errors::Wrap("r.Profile.Delete", Profile->Delete(ctx, name));
}

Error Repository::UpdateQuota(const Context& ctx, const std::string& name, double spend, double limit, double percent,
                              const zarntypes::Time& lastSync, const std::string& syncError) const {
  return errors::Wrap("r.Profile.UpdateQuota",
                      Profile->UpdateQuota(ctx, name, spend, limit, percent, lastSync, syncError));
}

}  // namespace quotarium::repository
