// Refuses writes that a browser says come from another site. A form or a
// script on any page an operator opens can post to this service without
// asking it first; the browser marks such requests with Sec-Fetch-Site and
// Origin, which pages cannot forge. Requests with neither header (curl,
// scripts) carry no browser's ambient credentials and pass.
#include <algorithm>
#include <cctype>

#include "internal/core/controller/api/api.hpp"

namespace quotarium::api {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Whether an Origin names the host the request was addressed to. The scheme
// may be http or https: a TLS proxy in front keeps the Host it was asked for.
bool OwnOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && SameText(origin.substr(0, scheme.size()), scheme)) {
      return SameText(origin.substr(scheme.size()), host);
    }
  }
  return false;
}

}  // namespace

bool crossSite(const http::Request& r) {
  std::string site = r.header.Get("Sec-Fetch-Site");
  if (SameText(site, "cross-site") || SameText(site, "same-site")) return true;
  return r.header.Has("Origin") && !OwnOrigin(r.header.Get("Origin"), r.header.Get("Host"));
}

http::Middleware refuseCrossSiteWrites(std::shared_ptr<const zarnlogger::Logger> log) {
  return [log](http::Handler next) -> http::Handler {
    return [log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      bool read = r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS";
      if (!read && crossSite(r)) {
        log->Warn("cross-site request refused", {"method", r.method, "path", r.path, "origin", r.header.Get("Origin")});
        writeJSONError(w, 403, "cross-site request refused");
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace quotarium::api
