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
  // shared_from_this needs the controller to be owned by a shared_ptr; the route's handler keeps
  // it alive for as long as the router lives.
  auto self = shared_from_this();
  r->Get("/", [self](http::ResponseWriter& w, http::Request& req) { self->handleIndex(w, req); });
  // StripPrefix removes "/static", so the file server looks up names such as "app.js" in
  // Modules(), falling back to the gzip set where it applies.
  r->Handle("", "/static/*", http::StripPrefix("/static", http::FileServer(Modules(), &ModulesGzipped())));
  return r;
}

http::Middleware SecurityHeaders() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Header& h = w.Headers();
      h.Set("Content-Security-Policy", kContentSecurityPolicy);
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Referrer-Policy", "no-referrer");
      next(w, r);
    };
  };
}

// The page as a file: its tag, revalidation and its gzip form.
void Controller::handleIndex(http::ResponseWriter& w, http::Request& r) const {
  // Built once, on the first request, and shared by all later ones.
  static const http::Handler page = http::File("index.html", templates::IndexPage(), templates::IndexPageGzipped());
  // A request whose context has already ended gets nothing written; only an error is logged.
  if (platform::errors::Error err = r.ctx.Err()) {
    log->Error("handleIndex: failed to render template", {"error", err});
    return;
  }
  page(w, r);
}

}  // namespace quotarium::web
