/*
 * Handlers for the four API writes: manual sync, and create, toggle and delete of a profile. Each
 * answers the shared empty edge on success and a JSON error with the service's message otherwise.
 */
#include "internal/core/controller/api/api.hpp"
#include "internal/core/controller/api/dto/dto.hpp"

namespace quotarium::api {

namespace {
// What the four writes answer on success: an edge holding a zero profile.
const dto::Edge<dto::Profile> kEmptyEdge{};
}  // namespace

// A failed sync is logged as a warning, and its message goes back to the client with a 500.
void Controller::handleAPISync(http::ResponseWriter& w, http::Request& r) const {
  if (auto err = svc->SyncAll(r.ctx)) {
    log->Warn("handleAPISync: manual sync failed", {"error", err});
    writeJSONError(w, 500, err.Message());
    return;
  }
  writeJSON(w, kEmptyEdge);
}

void Controller::handleAPICreateProfile(http::ResponseWriter& w, http::Request& r) const {
  if (r.body.size() > kMaxRequestBytes) {
    writeJSONError(w, 413, "request body too large");
    return;
  }
  // Every reader failure, including a field of the wrong type, collapses to the same generic
  // "invalid JSON".
  auto req = dto::ReadCreateProfileRequest(r.body);
  if (!req) {
    writeJSONError(w, 400, "invalid JSON");
    return;
  }
  // This check also catches fields that were missing, null, or came from a "null" body.
  if (req->Name.empty() || req->APIKey.empty()) {
    writeJSONError(w, 400, "name and api_key are required");
    return;
  }
  if (auto err = svc->CreateProfile(r.ctx, domain::Profile{.Name = req->Name, .APIKey = req->APIKey})) {
    log->Error("handleAPICreateProfile: failed", {"error", err});
    writeJSONError(w, 500, err.Message());
    return;
  }
  writeJSON(w, kEmptyEdge);
}

void Controller::handleAPIToggleProfile(http::ResponseWriter& w, http::Request& r) const {
  std::string name = r.Param("name");
  // Any error from the service answers 404, whatever its cause. The same holds for delete below.
  if (auto err = svc->ToggleProfile(r.ctx, name)) {
    log->Error("handleAPIToggleProfile: failed", {"name", name, "error", err});
    writeJSONError(w, 404, err.Message());
    return;
  }
  writeJSON(w, kEmptyEdge);
}

void Controller::handleAPIDeleteProfile(http::ResponseWriter& w, http::Request& r) const {
  std::string name = r.Param("name");
  if (auto err = svc->DeleteProfile(r.ctx, name)) {
    log->Error("handleAPIDeleteProfile: failed", {"name", name, "error", err});
    writeJSONError(w, 404, err.Message());
    return;
  }
  writeJSON(w, kEmptyEdge);
}

}  // namespace quotarium::api
