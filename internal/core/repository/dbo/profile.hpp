// The row record of the PROFILES table: one field per column, in the order
// the statements list them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "platform/reflect/reflect.hpp"
#include "platform/sql/sql.hpp"
#include "sdk/zarntypes/time.hpp"
#include "sdk/zarntypes/uuid.hpp"

namespace quotarium::dbo {

// The fields follow ScanRow's scan order and the SELECT lists of kGetAll and kGetByName, so adding
// a column means changing all three as well as Describe.
struct ProfileRow {
  zarntypes::UUID ID;
  std::string Name;
  std::string APIKey;
  std::string AccountID;
  bool Enabled = false;
  double MonthlySpendUSD = 0;
  double MonthlyLimitUSD = 0;
  double UsagePercent = 0;
  zarntypes::Time LastSync;
  platform::sql::NullString LastSyncError;
  zarntypes::Time CreatedAt;
  zarntypes::Time UpdatedAt;
  platform::sql::NullString AlertThresholds;  // an SQL array text, "{50,90}"; NULL: the default set
};

// Gives the reflection library the record's name and each field's column through its db tag; the
// tags must match the column names the statements use.
inline auto Describe(const ProfileRow*) {
  namespace r = platform::reflect;
  return r::Record<ProfileRow>(
      "dbo.ProfileRow", {r::F("ID", &ProfileRow::ID, R"(db:"ID")"), r::F("Name", &ProfileRow::Name, R"(db:"NAME")"),
                         r::F("APIKey", &ProfileRow::APIKey, R"(db:"API_KEY")"),
                         r::F("AccountID", &ProfileRow::AccountID, R"(db:"ACCOUNT_ID")"),
                         r::F("Enabled", &ProfileRow::Enabled, R"(db:"ENABLED")"),
                         r::F("MonthlySpendUSD", &ProfileRow::MonthlySpendUSD, R"(db:"MONTHLY_SPEND_USD")"),
                         r::F("MonthlyLimitUSD", &ProfileRow::MonthlyLimitUSD, R"(db:"MONTHLY_LIMIT_USD")"),
                         r::F("UsagePercent", &ProfileRow::UsagePercent, R"(db:"USAGE_PERCENT")"),
                         r::F("LastSync", &ProfileRow::LastSync, R"(db:"LAST_SYNC")"),
                         r::F("LastSyncError", &ProfileRow::LastSyncError, R"(db:"LAST_SYNC_ERROR")"),
                         r::F("CreatedAt", &ProfileRow::CreatedAt, R"(db:"CREATED_AT")"),
                         r::F("UpdatedAt", &ProfileRow::UpdatedAt, R"(db:"UPDATED_AT")"),
                         r::F("AlertThresholds", &ProfileRow::AlertThresholds, R"(db:"ALERT_THRESHOLDS")")});
}

// "{50,90.5}" from a list of numbers, and back (nullopt for a malformed text).
std::string NumberArray(const std::vector<double>& values);
std::optional<std::vector<double>> ParseNumberArray(std::string_view text);

// NULL LAST_SYNC_ERROR reads as the empty text; the empty text is written as NULL.
inline domain::Profile ToDomain(ProfileRow r) {
  // A stored list that fails to parse reads as nullopt, the same as NULL, so a malformed
  // ALERT_THRESHOLDS value behaves like the default set.
  std::optional<std::vector<double>> thresholds;
  if (r.AlertThresholds.Valid) thresholds = ParseNumberArray(r.AlertThresholds.String);
  // The values fill domain::Profile in its member order, so this list must stay aligned with that
  // type's members.
  return domain::Profile{r.ID,
                         std::move(r.Name),
                         std::move(r.APIKey),
                         std::move(r.AccountID),
                         r.Enabled,
                         r.MonthlySpendUSD,
                         r.MonthlyLimitUSD,
                         r.UsagePercent,
                         std::move(r.LastSync),
                         r.LastSyncError.Valid ? std::move(r.LastSyncError.String) : std::string(),
                         std::move(r.CreatedAt),
                         std::move(r.UpdatedAt),
                         std::move(thresholds)};
}

inline ProfileRow FromDomain(const domain::Profile& p) {
  return ProfileRow{p.ID,
                    p.Name,
                    p.APIKey,
                    p.AccountID,
                    p.Enabled,
                    p.MonthlySpendUSD,
                    p.MonthlyLimitUSD,
                    p.UsagePercent,
                    p.LastSync,
                    platform::sql::NullString{p.LastSyncError, !p.LastSyncError.empty()},
                    p.CreatedAt,
                    p.UpdatedAt,
                    p.AlertThresholds ? platform::sql::NullString{NumberArray(*p.AlertThresholds), true}
                                      : platform::sql::NullString{}};
}

}  // namespace quotarium::dbo
