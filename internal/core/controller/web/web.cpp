#include "internal/core/controller/web/web.hpp"

#include "sdk/zarnmiddleware/middleware.hpp"

namespace quotarium::web {

std::shared_ptr<Controller> New(std::shared_ptr<const zarnlogger::Logger> log) {
  return std::make_shared<Controller>(std::move(log));
}

std::shared_ptr<http::Router> Controller::Routes() const {
  auto r = std::make_shared<http::Router>();
  r->Use(zarnmiddleware::Recovery(log));
  r->Use(zarnmiddleware::RequestID(log));
  r->Use(zarnmiddleware::Logging(log, {.Level = zarnmiddleware::LoggingBasic}));
  return r;
}

}  // namespace quotarium::web
