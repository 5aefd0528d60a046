#include "internal/core/controller/api/api.hpp"
#include "internal/core/controller/api/dto/dto.hpp"

namespace quotarium::api {

void Controller::handleAPIProfiles(http::ResponseWriter& w, http::Request& r) const {
  auto profiles = svc->GetAllProfiles(r.ctx);
  if (!profiles) {
    log->Error("handleAPIProfiles: failed", {"error", profiles.error()});
    writeJSONError(w, 500, "failed to load profiles");
    return;
  }
  writeJSON(w, dto::Edges<dto::Profile>{dto::ProfilesFromDomain(std::move(*profiles))});
}

void Controller::handleAPIQuotas(http::ResponseWriter& w, http::Request& r) const {
  auto profiles = svc->GetEnabledProfiles(r.ctx);
  if (!profiles) {
    log->Error("handleAPIQuotas: failed", {"error", profiles.error()});
    writeJSONError(w, 500, "failed to load quotas");
    return;
  }
  writeJSON(w, dto::Edges<dto::Profile>{dto::ProfilesFromDomain(std::move(*profiles))});
}

}  // namespace quotarium::api
