// The profile store: six fixed statements on the PROFILES table, the alert
// events' statements on ALERT_EVENTS, and the facade the core service uses,
// which names the failing store call.
//
//   repository::Repository repo = repository::New(db);
//   auto all = repo.GetAll(ctx);                 // oldest first
//   repo.UpdateQuota(ctx, "team-a", 25, 100, 25, zarntypes::Time::Now(), "");
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "internal/core/service/service.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"

namespace quotarium::repository {

using platform::context::Context;
using platform::errors::Error;

// The store's interface: the same six operations the service needs.
using ProfileRepository = service::Repository;

// Builds the PROFILES store over the handle; New wraps it in a Repository.
std::shared_ptr<ProfileRepository> newProfileRepository(std::shared_ptr<platform::sql::DB> db);

// Builds the alert store; the Repository constructor calls it with the same handle it gives the
// ops store.
std::shared_ptr<service::AlertStore> newAlertStore(std::shared_ptr<platform::sql::DB> db);

// The facade the service uses: the same six operations, each failure wrapped
// as "r.Profile.<op>: ...", and the alert store's, wrapped as "r.Alerts.<op>: ...".
std::shared_ptr<service::OpsStore> newOpsStore(std::shared_ptr<platform::sql::DB> db);

// Implements the service's three store interfaces in one object by holding one store per interface
// and forwarding to it. Only the profile store is passed in. The alert and ops stores are always
// built from db, so all three reach the same database.
class Repository : public service::Repository, public service::AlertStore, public service::OpsStore {
 public:
  // db is copied into both store factories before being moved into DB. This works because members
  // initialize in declaration order and DB is declared last; moving DB earlier would hand the
  // factories a moved-from handle.
  Repository(std::shared_ptr<ProfileRepository> profile, std::shared_ptr<platform::sql::DB> db)
      : Profile(std::move(profile)), Alerts(newAlertStore(db)), Ops(newOpsStore(db)), DB(std::move(db)) {}

  std::shared_ptr<ProfileRepository> Profile;
  std::shared_ptr<service::AlertStore> Alerts;
  std::shared_ptr<service::OpsStore> Ops;
  // The handle itself, also held by the alert and ops stores.
  std::shared_ptr<platform::sql::DB> DB;

  std::expected<std::vector<domain::AlertEvent>, Error> StoreFigures(const Context& ctx, const std::string& name,
                                                                     const domain::QuotaData& q,
                                                                     const zarntypes::Time& at,
                                                                     const service::AlertPlan& plan) const override;
  std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context& ctx, const std::string& profile,
                                                                   int limit) const override;
  Error SetAlertThresholds(const Context& ctx, const std::string& name,
                           const std::optional<std::vector<double>>& thresholds) const override;
  std::expected<std::optional<domain::AlertEvent>, Error> ClaimDueAlert(
      const Context& ctx, const zarntypes::Time& now, platform::chrono::Duration lease) const override;
  Error FinishAlert(const Context& ctx, const zarntypes::UUID& id, const std::string& state,
                    const zarntypes::Time& nextAttempt, const std::string& lastError) const override;
  std::expected<zarntypes::Time, Error> NextAlertDue(const Context& ctx) const override;
  std::expected<std::vector<service::ProfileSamples>, Error> ListSamples(const Context& ctx,
                                                                         const zarntypes::Time& since,
                                                                         const std::string& profile) const override;
  std::expected<int64_t, Error> PruneSamples(const Context& ctx, const zarntypes::Time& before) const override;

  // The ops calls are forwarded inline and return the store's errors with no added prefix, unlike
  // the profile and alert calls.
  std::expected<std::vector<domain::Profile>, Error> AccountGauges(const Context& ctx) const override {
    return Ops->AccountGauges(ctx);
  }
  std::expected<std::string, Error> SchemaVersion(const Context& ctx) const override { return Ops->SchemaVersion(ctx); }
  std::expected<std::string, Error> HistoryStamp(const Context& ctx) const override { return Ops->HistoryStamp(ctx); }
  std::expected<Claim, Error> ClaimSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor,
                                           const std::string& instance, const zarntypes::Time& now,
                                           const zarntypes::Time& staleBefore) const override {
    return Ops->ClaimSyncRun(ctx, scheduledFor, instance, now, staleBefore);
  }
  Error FinishSyncRun(const Context& ctx, const zarntypes::Time& scheduledFor, const zarntypes::Time& now, int64_t ok,
                      int64_t failed) const override {
    return Ops->FinishSyncRun(ctx, scheduledFor, now, ok, failed);
  }
  std::expected<int64_t, Error> PruneSyncRuns(const Context& ctx, const zarntypes::Time& before) const override {
    return Ops->PruneSyncRuns(ctx, before);
  }

  std::expected<std::vector<domain::Profile>, Error> GetAll(const Context& ctx) const override;
  std::expected<domain::Profile, Error> GetByName(const Context& ctx, const std::string& name) const override;
  Error Create(const Context& ctx, const domain::Profile& profile) const override;
  Error Update(const Context& ctx, const domain::Profile& profile) const override;
  Error Delete(const Context& ctx, const std::string& name) const override;
  Error UpdateQuota(const Context& ctx, const std::string& name, double spend, double limit, double percent,
                    const zarntypes::Time& lastSync, const std::string& syncError) const override;
};

// Takes the handle once and hands it to every store, so all repository calls go to one database.
Repository New(std::shared_ptr<platform::sql::DB> db);

}  // namespace quotarium::repository
