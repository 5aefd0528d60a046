// The core of quotarium: profile management and quota synchronisation.
//
// The service reaches the store and the provider only through the two
// interfaces declared here; it keeps no state of its own and takes no locks,
// so API requests and the scheduled sync call it at the same time.
//
//   auto svc = service::NewService(repo, fireworksClient, log);
//   svc->CreateProfile(ctx, domain::Profile{.Name = "team-a", .APIKey = key});
//   svc->SyncAll(ctx);   // every enabled profile (Options::syncConcurrency at once)
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "internal/metrics/metrics.hpp"
#include "platform/chrono/time.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::service {

using platform::context::Context;
using platform::errors::Error;

class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::expected<std::vector<domain::Profile>, Error> GetAll(const Context& ctx) const = 0;
  virtual std::expected<domain::Profile, Error> GetByName(const Context& ctx, const std::string& name) const = 0;
  virtual Error Create(const Context& ctx, const domain::Profile& profile) const = 0;
  virtual Error Update(const Context& ctx, const domain::Profile& profile) const = 0;
  virtual Error Delete(const Context& ctx, const std::string& name) const = 0;
  virtual Error UpdateQuota(const Context& ctx, const std::string& name, double spend, double limit, double percent,
                            const zarntypes::Time& lastSync, const std::string& syncError) const = 0;
};

// What a successful sync's figures record besides themselves: the
// thresholds they cross (with an id for each event) in their period, and
// the state of the highest new event ("pending" when it is to be sent,
// "recorded" when no webhook is set); the other new events are "superseded".
struct AlertPlan {
  std::string PeriodStart;
  // The month the figures fall in, as instants; the projection stored with
  // them is for its end (none when unset).
  zarntypes::Time MonthStart, MonthEnd;
  std::vector<double> Crossed;
  std::vector<zarntypes::UUID> IDs;
  std::string FirstState = "recorded";
};

// A profile's spend samples, oldest first.
struct ProfileSamples {
  std::string Name;
  std::vector<domain::SpendSample> Samples;
};

// What a successful sync stores besides the profile row: spend samples and
// alert events.
class AlertStore {
 public:
  virtual ~AlertStore() = default;
  // Stores the figures like UpdateQuota (no error, last sync `at`) and, in
  // the same statement, a spend sample when the figures changed or the last
  // one is an hour old, the month-end projection as of `at` (what
  // domain::Project makes of the samples then), and the plan's events not
  // recorded before; answers those.
  virtual std::expected<std::vector<domain::AlertEvent>, Error> StoreFigures(const Context& ctx,
                                                                             const std::string& name,
                                                                             const domain::QuotaData& q,
                                                                             const zarntypes::Time& at,
                                                                             const AlertPlan& plan) const = 0;
  // Newest first, at most `limit`; every profile's when `profile` is empty.
  virtual std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context& ctx,
                                                                           const std::string& profile,
                                                                           int limit) const = 0;
  // nullopt: back to the default set. A profile that does not exist: "profile not found: <name>".
  virtual Error SetAlertThresholds(const Context& ctx, const std::string& name,
                                   const std::optional<std::vector<double>>& thresholds) const = 0;
  // Takes the pending event due first (rows other instances hold are
  // skipped), counts the attempt and moves its next attempt `lease` ahead,
  // so nobody else takes it while it is being sent. nullopt: none due.
  virtual std::expected<std::optional<domain::AlertEvent>, Error> ClaimDueAlert(
      const Context& ctx, const zarntypes::Time& now, platform::chrono::Duration lease) const = 0;
  virtual Error FinishAlert(const Context& ctx, const zarntypes::UUID& id, const std::string& state,
                            const zarntypes::Time& nextAttempt, const std::string& lastError) const = 0;
  // When the next pending event is due; the zero Time when none is pending.
  virtual std::expected<zarntypes::Time, Error> NextAlertDue(const Context& ctx) const = 0;
  // Samples taken at `since` or later, grouped per profile, oldest first
  // (profiles without samples left out); one profile's when `profile` is set.
  virtual std::expected<std::vector<ProfileSamples>, Error> ListSamples(const Context& ctx,
                                                                        const zarntypes::Time& since,
                                                                        const std::string& profile) const = 0;
  // Removes the samples taken before `before`; answers how many.
  virtual std::expected<int64_t, Error> PruneSamples(const Context& ctx, const zarntypes::Time& before) const = 0;
};

// What running several instances and watching them needs of the store.
class OpsStore {
 public:
  virtual ~OpsStore() = default;
  // Every profile, oldest first, for the metrics.
  virtual std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& ctx) const = 0;
  // The newest migration applied ("" when none).
  virtual std::expected<std::string, Error> SchemaVersion(const Context& ctx) const = 0;
  // A text that changes whenever a spend sample is added or a profile comes
  // or goes (so whenever a history answer could change but for the clock).
  virtual std::expected<std::string, Error> HistoryStamp(const Context& ctx) const = 0;
  // Claims the tick `scheduledFor` for `instance` unless another instance
  // claimed it, or a run claimed after `staleBefore` is unfinished; answers
  // whether this instance got it and, when not, who holds the tick or the run.
  struct Claim {
    bool claimed = false;
    std::string holder;
  };
  virtual std::expected<Claim, Error> ClaimSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor,
                                                   const std::string& instance, const zarntypes::Time& now,
                                                   const zarntypes::Time& staleBefore) const = 0;
  virtual Error FinishSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor, const zarntypes::Time& now,
                              int64_t ok, int64_t failed) const = 0;
  // Removes run records claimed before `before`.
  virtual std::expected<int64_t, Error> PruneSyncRuns(const Context& ctx, const zarntypes::Time& before) const = 0;
};

class FireworksClient {
 public:
  virtual ~FireworksClient() = default;
  virtual std::expected<domain::AccountInfo, Error> ResolveAccount(const Context& ctx,
                                                                   const std::string& apiKey) const = 0;
  virtual std::expected<std::vector<domain::QuotaData>, Error> FetchQuota(const Context& ctx,
                                                                          const std::string& accountID,
                                                                          const std::string& apiKey) const = 0;
};

// Sends alert events to the operator's receiver.
class AlertSender {
 public:
  virtual ~AlertSender() = default;
  struct Outcome {
    int status = 0;                            // 0: no answer came (err says why)
    platform::chrono::Duration retryAfter{0};  // from a Retry-After header
    std::string body;                          // the start of the receiver's answer
    Error err;
  };
  // One event; nullptr sends a test delivery.
  virtual Outcome Send(const Context& ctx, const domain::AlertEvent* event) const = 0;
};

// What the service does besides managing and syncing profiles. Alerts: without a
// store, figures are stored as UpdateQuota stores them and nothing is
// recorded; without a sender, events are recorded only. Operations: without
// an ops store, scheduled syncs run unclaimed; without metrics, nothing is counted.
struct Options {
  std::shared_ptr<const AlertStore> store;
  std::vector<double> thresholds = {50, 80, 100};  // the default set
  platform::chrono::LocationPtr zone;              // of the monthly period; nullptr: UTC
  std::shared_ptr<const AlertSender> sender;
  platform::chrono::Duration retryMin = std::chrono::seconds(30);
  int64_t maxAttempts = 8;
  std::function<void()> wake;   // called when a new event waits to be sent
  int64_t retentionDays = 400;  // of the spend samples
  std::shared_ptr<const OpsStore> ops;
  std::string instance;  // what a claimed sync run records: APP__NAME, host and process id
  platform::chrono::Duration runTimeout = std::chrono::minutes(30);  // an unfinished run older than this crashed
  // Profiles a sync fetches at once; 1 keeps the order of the profile list.
  size_t syncConcurrency = 1;
  std::shared_ptr<metrics::Metrics> metrics;
};

class Service {
 public:
  Service(std::shared_ptr<const Repository> repo, std::shared_ptr<const FireworksClient> fwClient,
          std::shared_ptr<const zarnlogger::Logger> log, Options options = {});

  // Profile management.
  std::expected<std::vector<domain::Profile>, Error> GetAllProfiles(const Context& ctx) const;
  std::expected<std::vector<domain::Profile>, Error> GetEnabledProfiles(const Context& ctx) const;
  Error CreateProfile(const Context& ctx, domain::Profile profile) const;
  Error ToggleProfile(const Context& ctx, const std::string& name) const;
  Error DeleteProfile(const Context& ctx, const std::string& name) const;

  // Synchronisation.
  Error SyncAll(const Context& ctx) const;
  // A scheduled tick: claimed among the instances sharing the database (once
  // in all), then SyncAll; a tick another instance holds is skipped.
  Error SyncScheduled(const Context& ctx, const platform::chrono::Time& tick) const;
  // The profiles' figures for the metrics, and the schema's newest migration.
  std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& ctx) const;
  std::expected<std::string, Error> SchemaVersion(const Context& ctx) const;
  // Changes whenever GetHistory's answer could, but for the passing of time
  // ("" without an ops store: nothing to compare).
  std::expected<std::string, Error> HistoryStamp(const Context& ctx) const;
  std::expected<domain::QuotaData, Error> SyncProfile(const Context& ctx, const std::string& name) const;

  // Alerts. ListAlerts: newest first, at most 200; every profile's for an empty name.
  std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context& ctx,
                                                                   const std::string& profile) const;
  // nullopt returns the profile to the default set.
  Error SetAlertThresholds(const Context& ctx, const std::string& name,
                           std::optional<std::vector<double>> thresholds) const;
  bool AlertsSent() const { return options.store && options.sender; }
  // Sends the pending event due first, if any; true when there was one.
  std::expected<bool, Error> DeliverNextAlert(const Context& ctx) const;
  // When the next pending event is due (the zero Time: none).
  std::expected<zarntypes::Time, Error> NextAlertDue(const Context& ctx) const;
  // A test delivery: the receiver's status, or the error when no answer came.
  std::expected<int, Error> SendTestAlert(const Context& ctx) const;

  // Spend history: the last `days` days of each profile's samples (thinned
  // to 500) with this month's projection; one profile's when `profile` is
  // set ("profile not found: <name>" when it does not exist).
  struct History {
    std::string Name;
    std::vector<domain::SpendSample> Points;
    std::optional<domain::Projection> Projection;
  };
  std::expected<std::vector<History>, Error> GetHistory(const Context& ctx, int days, const std::string& profile,
                                                        const platform::chrono::Time& now) const;
  // Removes samples older than the retention; answers how many went.
  std::expected<int64_t, Error> PruneHistory(const Context& ctx, const platform::chrono::Time& now) const;

 private:
  std::expected<domain::Profile, Error> ensureAccountID(const Context& ctx, domain::Profile profile) const;
  Error recordSyncError(const Context& ctx, const std::string& name, const Error& err) const;
  Error storeFigures(const Context& ctx, const domain::Profile& profile, const domain::QuotaData& q) const;
  struct Counts {
    int64_t ok = 0, failed = 0;
  };
  Error syncAll(const Context& ctx, const char* trigger, Counts& counts) const;

  std::shared_ptr<const Repository> repo;
  std::shared_ptr<const FireworksClient> fwClient;
  std::shared_ptr<const zarnlogger::Logger> log;
  Options options;
};

std::shared_ptr<Service> NewService(std::shared_ptr<const Repository> repo,
                                    std::shared_ptr<const FireworksClient> fwClient,
                                    std::shared_ptr<const zarnlogger::Logger> log, Options options = {});

}  // namespace quotarium::service
