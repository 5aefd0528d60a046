// The records every layer exchanges: the watched provider account (Profile),
// the figures of its monthly-spend quota (QuotaData), the result of resolving
// an API key (AccountInfo), and the one domain error, SuspendedError.
// Plain values: the store, the API and the provider client map them to their
// own forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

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
  // Its own alert thresholds (percentages of the limit); nullopt: the default set.
  std::optional<std::vector<double>> AlertThresholds;
  // This month's projected spend as of the last successful sync (only the
  // metrics read it); nullopt: none, or not for the current month.
  std::optional<double> ProjectedSpendUSD;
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

// A threshold crossed by a successful sync, recorded once per profile,
// calendar month (in the billing zone) and threshold.
struct AlertEvent {
  zarntypes::UUID ID;
  zarntypes::UUID ProfileID;
  std::string Profile;      // the profile's name
  std::string AccountID;    // at the provider
  std::string PeriodStart;  // the month's first day, "2026-12-01"
  double ThresholdPercent = 0;
  double UsagePercent = 0;
  double SpendUSD = 0;
  double LimitUSD = 0;
  zarntypes::Time FiredAt;
  std::string State;  // pending, delivered, failed, superseded or recorded
  int64_t Attempts = 0;
  std::string LastError;
};

// The thresholds that spend of limit has reached, in ascending order: none
// for a zero limit; t is reached when spend * 100 >= t * limit, decimals
// compared as decimals (80.0 of 100 reaches 80, 834 of 1000 reaches 83.4).
std::vector<double> CrossedThresholds(double spend, double limit, std::vector<double> thresholds);

// The first day of the calendar month of `t` in its own zone, "2026-12-01".
std::string PeriodStart(const platform::chrono::Time& t);

// The calendar month of `t` in its own zone: its first instant and the first
// instant after it.
struct Month {
  platform::chrono::Time start, end;
};
Month MonthOf(const platform::chrono::Time& t);

// One point of a profile's spend history.
struct SpendSample {
  zarntypes::Time At;
  double SpendUSD = 0;
  double LimitUSD = 0;
};

// Where this month's spend is heading.
struct Projection {
  std::string PeriodStart;  // "2026-12-01"
  std::string PeriodEnd;    // "2027-01-01", the first day after the period
  double MonthEndSpendUSD = 0;
  zarntypes::Time LimitReachedAt;  // zero: not within the period
};

// The projection for the calendar month (in `now`'s zone) that holds `now`,
// from samples oldest first: the spend rate is the change of spend over the
// elapsed time of this month's samples of the last 7 days; month-end spend
// is the current spend plus rate x time left. A spend that falls starts the
// series again from that sample. None with under 6 hours of samples in the
// series or a zero limit.
std::optional<Projection> Project(const std::vector<SpendSample>& samples, const platform::chrono::Time& now);

// At most `max` samples spread evenly over `samples`, the newest always kept.
std::vector<SpendSample> Thin(std::vector<SpendSample> samples, size_t max);

}  // namespace quotarium::domain
