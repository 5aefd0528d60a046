#include "internal/core/controller/web/web.hpp"

#include "internal/core/controller/web/templates/templates.hpp"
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
  auto self = shared_from_this();
  r->Get("/", [self](http::ResponseWriter& w, http::Request& req) { self->handleIndex(w, req); });
  r->Handle("", "/static/*", http::StripPrefix("/static", http::FileServer(Modules())));
  return r;
}

// The page in one write; the server gives it "text/html; charset=utf-8" from
// its first bytes.
void Controller::handleIndex(http::ResponseWriter& w, http::Request& r) const {
  platform::errors::Error err = r.ctx.Err();
  if (!err) {
    std::string_view page = templates::IndexPage();
    if (w.Write(page) != page.size()) err = platform::errors::New("short write");
  }
  if (err) log->Error("handleIndex: failed to render template", {"error", err});
}

}  // namespace quotarium::web
