/*
 * Runs quota syncs. SyncAll and SyncScheduled both go through syncAll, which reads every profile,
 * syncs the enabled ones through SyncProfile on fibers and counts successes and failures;
 * SyncScheduled first claims the tick when an ops store is set and records the run's counts
 * afterwards. SyncProfile resolves the account when needed, fetches the quotas and stores the
 * first one, or writes the failure's text with zero figures. The ops accessors answer an error or
 * an empty stamp when their store is missing.
 */
#include "internal/core/service/service.hpp"
#include "platform/fiber/fiber.hpp"

namespace quotarium::service {

namespace errors = platform::errors;

Error Service::SyncAll(const Context& ctx) const {
  Counts counts;
  return syncAll(ctx, "manual", counts);
}

Error Service::syncAll(const Context& ctx, const char* trigger, Counts& counts) const {
  // Elapsed time is taken on the steady clock so wall-clock changes cannot skew it; done reports
  // it with the trigger to the metrics and passes err through.
  auto started = std::chrono::steady_clock::now();
  auto done = [&](Error err) {
    if (options.metrics) {
      options.metrics->SyncRun(trigger, err ? "failure" : "success",
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    return err;
  };
  auto all = repo->GetAll(ctx);
  if (!all) return done(errors::Wrap("svc.repo.GetAll", all.error()));
  // Pointers into all stay valid because all is not changed after this loop.
  std::vector<const domain::Profile*> enabled;
  for (const auto& p : *all) {
    if (p.Enabled) enabled.push_back(&p);
  }
  const auto count = static_cast<int64_t>(enabled.size());
  // Side by side, every profile's fiber runs on this thread: the counts need no lock.
  platform::fiber::ForEach(enabled.size(), options.syncConcurrency, [&](size_t i) {
    const std::string& name = enabled[i]->Name;
    auto result = SyncProfile(ctx, name);
    if (!result) {
      ++counts.failed;
      log->Warn("sync failed", {"profile", name, "error", result.error()});
    } else {
      ++counts.ok;
      log->Info("sync ok", {"profile", name});
    }
  });
  // No enabled profile is an error, so the metrics count such a run as a failure.
  if (count == 0) {
    log->Warn("no enabled profiles to sync");
    return done(errors::New("no enabled profiles"));
  }
  // The run succeeds even when every profile failed; per-profile failures are logged and counted,
  // not returned.
  log->Info("sync completed", {"profiles", count});
  return done({});
}

Error Service::SyncScheduled(const Context& ctx, const platform::chrono::Time& tick) const {
  Counts counts;
  // Without an ops store every instance syncs on every tick.
  if (!options.ops) return syncAll(ctx, "schedule", counts);
  zarntypes::Time now = zarntypes::Time::Now();
  auto claim = options.ops->ClaimSyncRun(ctx, zarntypes::Time(tick), options.instance, now,
                                         zarntypes::Time(now.ToTime().Add(-options.runTimeout)));
  if (!claim) return errors::Wrap("svc.ops.ClaimSyncRun", claim.error());
  if (!claim->claimed) {
    log->Info("sync skipped", {"claimed_by", claim->holder, "scheduled_for", zarntypes::Time(tick)});
    // A skipped run is counted with zero duration; SyncRun keeps skipped runs out of the duration
    // histogram.
    if (options.metrics) options.metrics->SyncRun("schedule", "skipped", 0);
    return {};
  }
  // The finish below uses Background, not ctx, so it is still attempted when ctx was cancelled
  // during the sync.
  Error err = syncAll(ctx, "schedule", counts);
  // The run is over whatever came of it; a failure to say so only delays the next claim.
  if (Error finish = options.ops->FinishSyncRun(platform::context::Background(), zarntypes::Time(tick),
                                                zarntypes::Time::Now(), counts.ok, counts.failed)) {
    log->Warn("sync run not marked finished", {"error", finish});
  }
  return err;
}

std::expected<std::vector<domain::Profile>, Error> Service::AccountGauges(const Context& ctx) const {
  // Without an ops store this is an error, not an empty list.
  if (!options.ops) return std::unexpected(errors::New("no ops store"));
  return options.ops->AccountGauges(ctx);
}

std::expected<std::string, Error> Service::HistoryStamp(const Context& ctx) const {
  // Without either store the answer is the empty string, which never changes.
  if (!options.ops || !options.store) return std::string();
  return options.ops->HistoryStamp(ctx);
}

std::expected<std::string, Error> Service::SchemaVersion(const Context& ctx) const {
  if (!options.ops) return std::unexpected(errors::New("no ops store"));
  return options.ops->SchemaVersion(ctx);
}

std::expected<domain::QuotaData, Error> Service::SyncProfile(const Context& ctx, const std::string& name) const {
  auto profile = repo->GetByName(ctx, name);
  if (!profile) return std::unexpected(errors::Wrap("svc.repo.GetByName", profile.error()));
  auto resolved = ensureAccountID(ctx, std::move(*profile));
  // Errors from ensureAccountID are returned unchanged.
  if (!resolved) return std::unexpected(resolved.error());
  auto quotas = fwClient->FetchQuota(ctx, resolved->AccountID, resolved->APIKey);
  // Provider failures and an empty list are written to the profile before they are returned.
  if (!quotas) return std::unexpected(recordSyncError(ctx, name, quotas.error()));
  if (quotas->empty()) return std::unexpected(recordSyncError(ctx, name, errors::New("no quota data")));
  // Only the first quota is used; any others are ignored.
  const domain::QuotaData& q = quotas->front();
  if (Error err = storeFigures(ctx, *resolved, q)) return std::unexpected(err);
  return q;
}

Error Service::recordSyncError(const Context& ctx, const std::string& name, const Error& err) const {
  // A SuspendedError anywhere in the wrapped chain is stored as the plain text SUSPENDED; any
  // other error keeps its full message.
  std::string text = errors::As<domain::SuspendedError>(err) ? "SUSPENDED" : err.Message();
  // Zero figures and the zero Time go with the error text, so the profile's last sync reads as
  // never.
  if (Error writeErr = repo->UpdateQuota(ctx, name, 0, 0, 0, zarntypes::Time(), text)) {
    // When writing fails, the write error replaces the sync error.
    return errors::Wrap("svc.repo.UpdateQuota", writeErr);
  }
  return err;
}

}  // namespace quotarium::service
