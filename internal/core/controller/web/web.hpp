// The dashboard: one page at "/" and its four script modules under
// "/static/", all held in the executable. The page holds no data; the
// modules draw everything from the JSON API.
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

// api.js, app.js, profiles.js and theme.js (generated from static/).
const http::FileSet& Modules();

}  // namespace quotarium::web
