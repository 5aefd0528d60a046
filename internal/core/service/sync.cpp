#include "internal/core/service/service.hpp"

namespace quotarium::service {

namespace errors = platform::errors;

Error Service::SyncAll(const Context& ctx) const {
  auto all = repo->GetAll(ctx);
  if (!all) return errors::Wrap("svc.repo.GetAll", all.error());
  int64_t count = 0;
  for (const auto& p : *all) {
    if (!p.Enabled) continue;
    ++count;
    auto result = SyncProfile(ctx, p.Name);
    if (!result) {
      log->Warn("sync failed", {"profile", p.Name, "error", result.error()});
    } else {
      log->Info("sync ok", {"profile", p.Name});
    }
  }
  if (count == 0) {
    log->Warn("no enabled profiles to sync");
    return errors::New("no enabled profiles");
  }
  log->Info("sync completed", {"profiles", count});
  return {};
}

std::expected<domain::QuotaData, Error> Service::SyncProfile(const Context& ctx, const std::string& name) const {
  auto profile = repo->GetByName(ctx, name);
  if (!profile) return std::unexpected(errors::Wrap("svc.repo.GetByName", profile.error()));
  auto resolved = ensureAccountID(ctx, std::move(*profile));
  if (!resolved) return std::unexpected(resolved.error());
  auto quotas = fwClient->FetchQuota(ctx, resolved->AccountID, resolved->APIKey);
  if (!quotas) return std::unexpected(recordSyncError(ctx, name, quotas.error()));
  if (quotas->empty()) return std::unexpected(recordSyncError(ctx, name, errors::New("no quota data")));
  const domain::QuotaData& q = quotas->front();
  if (Error err = storeFigures(ctx, *resolved, q)) return std::unexpected(err);
  return q;
}

Error Service::recordSyncError(const Context& ctx, const std::string& name, const Error& err) const {
  std::string text = errors::As<domain::SuspendedError>(err) ? "SUSPENDED" : err.Message();
  if (Error writeErr = repo->UpdateQuota(ctx, name, 0, 0, 0, zarntypes::Time(), text)) {
    return errors::Wrap("svc.repo.UpdateQuota", writeErr);
  }
  return err;
}

}  // namespace quotarium::service
