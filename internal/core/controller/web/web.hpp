// The dashboard: one page at "/" and its stylesheet and four script modules
// under "/static/", all held in the executable (with their gzip forms, made
// at build time). The page holds no data; the modules draw everything from
// the JSON API. Nothing the page loads comes from another host.
//
//   auto web = web::New(log);
//   root.Mount("/", web->Routes()->AsHandler());
#pragma once

#include <memory>

#include "platform/http/fileserver.hpp"
#include "platform/http/router.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::web {

namespace http = platform::http;

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  explicit Controller(std::shared_ptr<const zarnlogger::Logger> log) : log(std::move(log)) {}
  // The router with the request chain, GET "/" and "/static/*". The
  // controller must be owned by a shared_ptr (New).
  std::shared_ptr<http::Router> Routes() const;

  std::shared_ptr<const zarnlogger::Logger> log;

 private:
  void handleIndex(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<Controller> New(std::shared_ptr<const zarnlogger::Logger> log);

// api.js, app.css, app.js, profiles.js and theme.js (generated from static/),
// and their gzip forms.
const http::FileSet& Modules();
const http::FileSet& ModulesGzipped();

// The content security policy of every answer: scripts, styles, images,
// fonts and requests from this service only; no inline script; no framing.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// Sets that policy, "X-Content-Type-Options: nosniff" and
// "Referrer-Policy: no-referrer" on every answer.
http::Middleware SecurityHeaders();

}  // namespace quotarium::web
