// The records every layer exchanges: the watched provider account (Profile),
// the figures of its monthly-spend quota (QuotaData), the result of resolving
// an API key (AccountInfo), and the one domain error, SuspendedError.
// Plain values: the store, the API and the provider client map them to their
// own forms.
#pragma once

#include <string>

#include "platform/errors/errors.hpp"
#include "sdk/zarntypes/time.hpp"
#include "sdk/zarntypes/uuid.hpp"

namespace quotarium::domain {

struct Profile {
  zarntypes::UUID ID;
  std::string Name;
  std::string APIKey;     // never leaves the service except towards the provider
  std::string AccountID;  // empty until resolved
  bool Enabled = false;
  double MonthlySpendUSD = 0;
  double MonthlyLimitUSD = 0;
  double UsagePercent = 0;
  zarntypes::Time LastSync;  // zero: never synchronised, or the last sync failed
  std::string LastSyncError;
  zarntypes::Time CreatedAt;
  zarntypes::Time UpdatedAt;
};

struct QuotaData {
  double MonthlySpendUSD = 0;
  double MonthlyLimitUSD = 0;
  double UsagePercent = 0;
};

struct AccountInfo {
  std::string AccountID;
  std::string State;  // "SUSPENDED" is the one value the service acts on
};

// The provider has suspended the account. Found anywhere in an error chain
// with platform::errors::As<SuspendedError>.
struct SuspendedError {
  std::string AccountID;
  std::string Message() const { return "account " + AccountID + " is suspended"; }
};

inline platform::errors::Error NewSuspendedError(std::string accountID) {
  return platform::errors::Of(SuspendedError{std::move(accountID)});
}

}  // namespace quotarium::domain
