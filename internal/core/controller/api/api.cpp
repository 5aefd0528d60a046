/*
 * Builds the API router and the JSON writers its handlers use. Routes stacks middleware in a fixed
 * order: recovery, request id and logging, then any guards, then the cross-site refusal. It binds
 * each route to a member handler through a shared pointer to the controller. writeJSON and
 * writeJSONError end each encoded value with a newline. The explicit instantiations at the end
 * supply the template bodies for the types listed there.
 */
#include "internal/core/controller/api/api.hpp"

#include "internal/core/controller/api/dto/dto.hpp"
#include "sdk/zarnmiddleware/middleware.hpp"

namespace quotarium::api {

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, std::shared_ptr<const zarnlogger::Logger> log) {
  return std::make_shared<Controller>(std::move(svc), std::move(log));
}

std::shared_ptr<http::Router> Controller::Routes() const {
  auto r = std::make_shared<http::Router>();
  r->Use(zarnmiddleware::Recovery(log));
  r->Use(zarnmiddleware::RequestID(log));
  r->Use(zarnmiddleware::Logging(log, {.Level = zarnmiddleware::LoggingBasic}));
  // Guards run after logging, so refused requests are still recorded, and before the cross-site
  // check.
  for (const auto& g : guards) r->Use(g);
  r->Use(refuseCrossSiteWrites(log));
  // The controller lives as long as the router: the handlers hold it.
  auto self = shared_from_this();
  auto bind = [self](void (Controller::*h)(http::ResponseWriter&, http::Request&) const) {
    // Each handler holds its own copy of self, keeping the controller alive as long as the router
    // holds any route.
    return [self, h](http::ResponseWriter& w, http::Request& req) { ((*self).*h)(w, req); };
  };
  r->Get("/profiles", bind(&Controller::handleAPIProfiles));
  r->Get("/quotas", bind(&Controller::handleAPIQuotas));
  r->Post("/sync", bind(&Controller::handleAPISync));
  r->Post("/profiles", bind(&Controller::handleAPICreateProfile));
  r->Post("/profiles/{name}/toggle", bind(&Controller::handleAPIToggleProfile));
  r->Post("/profiles/{name}/delete", bind(&Controller::handleAPIDeleteProfile));
  r->Get("/alerts", bind(&Controller::handleAPIAlerts));
  r->Post("/alerts/test", bind(&Controller::handleAPITestAlert));
  r->Handle("PUT", "/profiles/{name}/alerts", bind(&Controller::handleAPISetAlertThresholds));
  r->Get("/history", bind(&Controller::handleAPIHistory));
  // Both history routes share one handler; only this one supplies the name parameter.
  r->Get("/profiles/{name}/history", bind(&Controller::handleAPIHistory));
  return r;
}

template <class T>
std::string encodeJSON(const T& value) {
  platform::json::Writer out;
  dto::Write(out, value);
  std::string text = out.Take();
  text.push_back('\n');
  return text;
}

template <class T>
void writeJSON(http::ResponseWriter& w, const T& value) {
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(encodeJSON(value));
}

void writeJSONError(http::ResponseWriter& w, int status, const std::string& message) {
  w.Headers().Set("Content-Type", "application/json");
  // The content type is set before WriteHeader so it goes out with the status line.
  w.WriteHeader(status);
  platform::json::Writer out;
  dto::Write(out, dto::ErrorEdge{dto::Error{message}});
  std::string text = out.Take();
  text.push_back('\n');
  (void)w.Write(text);
}

// The templates are defined only in this file, so these are the only types other files can use
// them with.
template void writeJSON(http::ResponseWriter&, const dto::Edges<dto::Profile>&);
template void writeJSON(http::ResponseWriter&, const dto::Edges<dto::Alert>&);
template void writeJSON(http::ResponseWriter&, const dto::TestDelivery&);
template std::string encodeJSON(const dto::Edges<dto::History>&);
template void writeJSON(http::ResponseWriter&, const dto::Edge<dto::Profile>&);

}  // namespace quotarium::api
