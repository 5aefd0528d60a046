/*
 * Profile operations of Service: listing, creation, toggling, deletion and filling in a missing
 * account ID, each returning repository errors wrapped with the call that failed. Creation and
 * ensureAccountID both ask the provider client to resolve the API key. Creation goes on when that
 * fails, while ensureAccountID records the failure text on the profile and returns an error.
 */
#include "internal/core/service/service.hpp"

namespace quotarium::service {

namespace errors = platform::errors;

std::expected<std::vector<domain::Profile>, Error> Service::GetAllProfiles(const Context& ctx) const {
  auto all = repo->GetAll(ctx);
  if (!all) return std::unexpected(errors::Wrap("svc.repo.GetAll", all.error()));
  return all;
}

std::expected<std::vector<domain::Profile>, Error> Service::GetEnabledProfiles(const Context& ctx) const {
  auto all = GetAllProfiles(ctx);
  // Passes on the already wrapped error.
  if (!all) return all;
  std::vector<domain::Profile> enabled;
  for (auto& p : *all) {
    if (p.Enabled) enabled.push_back(std::move(p));
  }
  return enabled;
}

// ID, enabled flag and timestamps set here override whatever the caller passed.
Error Service::CreateProfile(const Context& ctx, domain::Profile profile) const {
  profile.ID = zarntypes::NewUUID();
  profile.Enabled = true;
  profile.CreatedAt = zarntypes::Time::Now();
  profile.UpdatedAt = zarntypes::Time::Now();
  // One attempt only: a refused key still creates the profile, and the next
  // sync of the profile resolves its account.
  auto account = fwClient->ResolveAccount(ctx, profile.APIKey);
  if (account) {
    profile.AccountID = account->AccountID;
  } else {
    log->Warn("CreateProfile: failed to resolve account", {"name", profile.Name, "error", account.error()});
  }
  return errors::Wrap("svc.repo.Create", repo->Create(ctx, profile));
}

// Flips the stored flag; Update writes the UpdatedAt that was read, which the repository keeps as
// given, so toggling leaves it unchanged.
Error Service::ToggleProfile(const Context& ctx, const std::string& name) const {
  auto profile = repo->GetByName(ctx, name);
  if (!profile) return errors::Wrap("svc.repo.GetByName", profile.error());
  profile->Enabled = !profile->Enabled;
  return errors::Wrap("svc.repo.Update", repo->Update(ctx, *profile));
}

Error Service::DeleteProfile(const Context& ctx, const std::string& name) const {
  return errors::Wrap("svc.repo.Delete", repo->Delete(ctx, name));
}

// Returns the profile as is if it has an account; otherwise resolves it, stores the account and
// enables the profile unless the account's state is SUSPENDED.
std::expected<domain::Profile, Error> Service::ensureAccountID(const Context& ctx, domain::Profile profile) const {
  if (!profile.AccountID.empty()) return profile;
  auto account = fwClient->ResolveAccount(ctx, profile.APIKey);
  if (!account) {
    // Shown on the dashboard; the outcome of this write changes nothing here.
    (void)repo->UpdateQuota(ctx, profile.Name, 0, 0, 0, zarntypes::Time(), account.error().Message());
    return std::unexpected(errors::Wrap("svc.fwClient.ResolveAccount", account.error()));
  }
  profile.AccountID = account->AccountID;
  profile.Enabled = account->State != "SUSPENDED";
  if (Error err = repo->Update(ctx, profile)) return std::unexpected(errors::Wrap("svc.repo.Update", err));
  return profile;
}

}  // namespace quotarium::service
