// The dashboard: one page at "/" and its script modules under "/static/".
//
//   auto web = web::New(log);
//   root.Mount("/", web->Routes()->AsHandler());
#pragma once

#include <memory>

#include "platform/http/router.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::web {

namespace http = platform::http;

class Controller {
 public:
  explicit Controller(std::shared_ptr<const zarnlogger::Logger> log) : log(std::move(log)) {}
  // The router with the request chain and the dashboard's routes.
  std::shared_ptr<http::Router> Routes() const;

  std::shared_ptr<const zarnlogger::Logger> log;
};

std::shared_ptr<Controller> New(std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::web
