// Request targets through a router shaped like the service's: routes with
// parameters, a mount with its own routes, and the path decoding the server
// does before routing. The first byte picks the method.
#include "platform/http/router.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace http = platform::http;

namespace {

struct Discard : http::ResponseWriter {
  http::Header h;
  http::Header& Headers() override { return h; }
  void WriteHeader(int) override {}
  size_t Write(std::string_view d) override { return d.size(); }
};

http::Router& Root() {
  static http::Router* root = [] {
    auto* api = new http::Router();  // AsHandler refers to the router: it lives as long as the root
    auto needName = [](http::ResponseWriter& w, http::Request& r) {
      if (r.Param("name").empty()) std::abort();  // a parameter never matches an empty segment
      w.Write(r.Param("name"));
    };
    api->Get("/profiles", [](http::ResponseWriter& w, http::Request&) { w.Write("[]"); });
    api->Post("/profiles", [](http::ResponseWriter& w, http::Request&) { w.Write("{}"); });
    api->Post("/profiles/{name}/toggle", needName);
    api->Handle("DELETE", "/profiles/{name}", needName);
    auto* r = new http::Router();
    r->Get("/", [](http::ResponseWriter& w, http::Request&) { w.Write("page"); });
    r->Get("/static/*", [](http::ResponseWriter& w, http::Request&) { w.Write("file"); });
    r->Mount("/api", api->AsHandler());
    return r;
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const methods[] = {"GET", "POST", "DELETE", "PUT", "HEAD"};
  http::Request req;
  req.method = methods[data[0] % 5];
  std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t q = target.find('?');
  req.target = target;
  req.rawPath = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (req.rawPath.empty() || req.rawPath[0] != '/' || !http::PathUnescape(req.rawPath, req.path)) return 0;
  req.routeRawPath = req.rawPath;
  req.routePath = req.path;
  Discard w;
  Root().ServeHTTP(w, req);
  return 0;
}
