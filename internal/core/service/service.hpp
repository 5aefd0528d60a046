// The core of quotarium: profile management and quota synchronisation.
//
// The service reaches the store and the provider only through the two
// interfaces declared here; it keeps no state of its own and takes no locks,
// so API requests and the scheduled sync call it at the same time.
//
//   auto svc = service::NewService(repo, fireworksClient, log);
//   svc->CreateProfile(ctx, domain::Profile{.Name = "team-a", .APIKey = key});
//   svc->SyncAll(ctx);   // every enabled profile, one after another
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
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

class FireworksClient {
 public:
  virtual ~FireworksClient() = default;
  virtual std::expected<domain::AccountInfo, Error> ResolveAccount(const Context& ctx,
                                                                   const std::string& apiKey) const = 0;
  virtual std::expected<std::vector<domain::QuotaData>, Error> FetchQuota(const Context& ctx,
                                                                          const std::string& accountID,
                                                                          const std::string& apiKey) const = 0;
};

class Service {
 public:
  Service(std::shared_ptr<const Repository> repo, std::shared_ptr<const FireworksClient> fwClient,
          std::shared_ptr<const zarnlogger::Logger> log);

  // Profile management.
  std::expected<std::vector<domain::Profile>, Error> GetAllProfiles(const Context& ctx) const;
  std::expected<std::vector<domain::Profile>, Error> GetEnabledProfiles(const Context& ctx) const;
  Error CreateProfile(const Context& ctx, domain::Profile profile) const;
  Error ToggleProfile(const Context& ctx, const std::string& name) const;
  Error DeleteProfile(const Context& ctx, const std::string& name) const;

  // Synchronisation.
  Error SyncAll(const Context& ctx) const;
  std::expected<domain::QuotaData, Error> SyncProfile(const Context& ctx, const std::string& name) const;

 private:
  std::expected<domain::Profile, Error> ensureAccountID(const Context& ctx, domain::Profile profile) const;
  Error recordSyncError(const Context& ctx, const std::string& name, const Error& err) const;

  std::shared_ptr<const Repository> repo;
  std::shared_ptr<const FireworksClient> fwClient;
  std::shared_ptr<const zarnlogger::Logger> log;
};

std::shared_ptr<Service> NewService(std::shared_ptr<const Repository> repo,
                                    std::shared_ptr<const FireworksClient> fwClient,
                                    std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::service
