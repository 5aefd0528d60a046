#include <charconv>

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

void Controller::handleAPIHistory(http::ResponseWriter& w, http::Request& r) const {
  int days = 35;
  if (auto text = http::QueryValue(r.query, "days")) {
    int n = 0;
    auto res = std::from_chars(text->data(), text->data() + text->size(), n);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size() || n < 1 || n > 400) {
      writeJSONError(w, 400, "days must be a whole number from 1 to 400");
      return;
    }
    days = n;
  }
  std::string name = r.Param("name");
  auto history = svc->GetHistory(r.ctx, days, name);
  if (!history) {
    if (!name.empty() && history.error().Message().ends_with("profile not found: " + name)) {
      writeJSONError(w, 404, history.error().Message());
      return;
    }
    log->Error("handleAPIHistory: failed", {"error", history.error()});
    writeJSONError(w, 500, "failed to load history");
    return;
  }
  dto::Edges<dto::History> out;
  out.edges.reserve(history->size());
  for (auto& h : *history) out.edges.push_back({std::move(h.Name), std::move(h.Points), std::move(h.Projection)});
  writeJSON(w, out);
}

}  // namespace quotarium::api
