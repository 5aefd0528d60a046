/*
 * HTTP handlers for alert events: listing them, replacing a profile's alert thresholds, and
 * sending a test delivery to the configured webhook. Each handler maps service failures to a JSON
 * error status.
 */
#include "internal/core/controller/api/api.hpp"
#include "internal/core/controller/api/dto/dto.hpp"

namespace quotarium::api {

void Controller::handleAPIAlerts(http::ResponseWriter& w, http::Request& r) const {
  // Without a profile query parameter, the service is asked with an empty name.
  auto alerts = svc->ListAlerts(r.ctx, http::QueryValue(r.query, "profile").value_or(""));
  if (!alerts) {
    log->Error("handleAPIAlerts: failed", {"error", alerts.error()});
    writeJSONError(w, 500, "failed to load alerts");
    return;
  }
  dto::Edges<dto::Alert> out;
  out.edges.reserve(alerts->size());
  for (auto& e : *alerts) out.edges.push_back(dto::AlertFromDomain(std::move(e)));
  writeJSON(w, out);
}

void Controller::handleAPISetAlertThresholds(http::ResponseWriter& w, http::Request& r) const {
  // The size check comes before parsing, so an oversized body is never parsed.
  if (r.body.size() > kMaxRequestBytes) {
    writeJSONError(w, 413, "request body too large");
    return;
  }
  auto thresholds = dto::ReadThresholdsRequest(r.body);
  if (!thresholds) {
    writeJSONError(w, 400, thresholds.error().Message());
    return;
  }
  std::string name = r.Param("name");
  if (auto err = svc->SetAlertThresholds(r.ctx, name, std::move(*thresholds))) {
    // A 404 is chosen by matching the error text's "profile not found: <name>" suffix. If the
    // service words it differently, the answer is 500. Only the 500 case is logged.
    bool missing = err.Message().ends_with("profile not found: " + name);
    if (!missing) log->Error("handleAPISetAlertThresholds: failed", {"name", name, "error", err});
    writeJSONError(w, missing ? 404 : 500, err.Message());
    return;
  }
  // Success answers an edge holding a zero profile, not the updated one.
  writeJSON(w, dto::Edge<dto::Profile>{});
}

void Controller::handleAPITestAlert(http::ResponseWriter& w, http::Request& r) const {
  if (!svc->AlertsSent()) {
    writeJSONError(w, 409, "no webhook URL is configured (ALERTS__WEBHOOK_URL)");
    return;
  }
  // On an answer, the receiver's HTTP status is echoed. On no answer, the handler returns 502 with
  // the error text.
  auto status = svc->SendTestAlert(r.ctx);
  if (!status) {
    log->Warn("handleAPITestAlert: no answer", {"error", status.error()});
    writeJSONError(w, 502, status.error().Message());
    return;
  }
  writeJSON(w, dto::TestDelivery{*status});
}

}  // namespace quotarium::api
