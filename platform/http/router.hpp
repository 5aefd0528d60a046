// A path router: routes per method and pattern ("/profiles/{name}/toggle",
// a trailing "/*" for everything below), sub-routers mounted under a prefix,
// and a wrapper chain per router installed before its routes.
//
// Patterns match the escaped path, one segment at a time, so an encoded "/"
// never splits a segment; a {name} parameter holds the decoded segment.
// A mounted router matches the rest of the path after its prefix; the
// request's own path stays whole for logging. No match: 404 "404 page not
// found". A path matched with another method: 405, empty body, one "Allow"
// header per permitted method.
//
//   auto api = std::make_shared<http::Router>();
//   api->Use(recovery);
//   api->Get("/profiles", list);
//   api->Post("/profiles/{name}/toggle", toggle);
//   auto root = std::make_shared<http::Router>();
//   root->Mount("/api", http::Router::Shared(api));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace platform::http {

class Router {
 public:
  // Wrappers apply to every route of this router, the first outermost. All of
  // them come before the first route (a later one is a programming error and throws).
  void Use(Middleware m);
  void Handle(std::string method, std::string pattern, Handler h);  // method "" matches any
  void Get(std::string pattern, Handler h) { Handle("GET", std::move(pattern), std::move(h)); }
  void Post(std::string pattern, Handler h) { Handle("POST", std::move(pattern), std::move(h)); }
  // Every path equal to prefix or below "prefix/" goes to h, which sees the rest ("/" at least).
  void Mount(std::string prefix, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r);
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler();
  // A handler that serves through `router` and keeps it alive: for servers
  // whose requests may outlive the code that built the routes.
  static Handler Shared(std::shared_ptr<Router> router);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter, "*" for the rest
    Handler handler;
  };
  struct MountPoint {
    std::string prefix;
    Handler handler;
  };
  void Dispatch(ResponseWriter& w, Request& r);

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::vector<MountPoint> mounts_;
  std::once_flag built_;
  Handler chain_;
};

}  // namespace platform::http
