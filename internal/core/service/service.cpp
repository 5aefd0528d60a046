/*
 * Constructs the service from the store, provider client, logger and options; NewService returns
 * the same object held in a shared_ptr.
 */
#include "internal/core/service/service.hpp"

namespace quotarium::service {

Service::Service(std::shared_ptr<const Repository> repo, std::shared_ptr<const FireworksClient> fwClient,
                 std::shared_ptr<const zarnlogger::Logger> log, Options options)
    : repo(std::move(repo)), fwClient(std::move(fwClient)), log(std::move(log)), options(std::move(options)) {
  // A null logger becomes zarnlogger::Discard(), so the methods can call log-> without checking it
  // first.
  if (!this->log) this->log = zarnlogger::Discard();
}

std::shared_ptr<Service> NewService(std::shared_ptr<const Repository> repo,
                                    std::shared_ptr<const FireworksClient> fwClient,
                                    std::shared_ptr<const zarnlogger::Logger> log, Options options) {
  return std::make_shared<Service>(std::move(repo), std::move(fwClient), std::move(log), std::move(options));
}

}  // namespace quotarium::service
