/*
 * Matches a request by splitting its escaped route path into segments and comparing them, after
 * decoding, with each route's pattern in registration order. A path that matches only under other
 * methods gets 405 with their Allow headers. Otherwise mounts are tried longest prefix first, with
 * the route paths narrowed to the rest and restored afterwards; failing all, 404. Middlewares wrap
 * Dispatch once, on the first request.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::http {

namespace {

// "/a/b" gives {"a","b"}, "/" gives {""} and "/a/" gives {"a",""}, so a trailing slash is an extra
// empty segment.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Needs more than two characters, so "{}" is matched as a literal segment.
bool IsParam(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

}  // namespace

void Router::Use(Middleware m) {
  // Throws as soon as any route or mount exists.
  if (!routes_.empty() || !mounts_.empty()) {
    throw std::logic_error("http: all middlewares must be defined before routes on a router");
  }
  middlewares_.push_back(std::move(m));
}

void Router::Handle(std::string method, std::string pattern, Handler h) {
  Route r{std::move(method), {}, std::move(h)};
  for (auto seg : Split(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
}

void Router::Mount(std::string prefix, Handler h) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  mounts_.push_back({std::move(prefix), std::move(h)});
  // Longest prefix first, so "/api" wins over "".
  std::stable_sort(mounts_.begin(), mounts_.end(),
                   [](const MountPoint& a, const MountPoint& b) { return a.prefix.size() > b.prefix.size(); });
}

Handler Router::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Handler Router::Shared(std::shared_ptr<Router> router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  std::call_once(built_, [this] {
    Handler h = [this](ResponseWriter& w2, Request& r2) { Dispatch(w2, r2); };
    // Wrapping in reverse makes the first middleware outermost: for [A,B] the chain is
    // A(B(Dispatch)).
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  });
  chain_(w, r);
}

void Router::Dispatch(ResponseWriter& w, Request& r) {
  auto segments = Split(r.routeRawPath);
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    bool rest = !route.segments.empty() && route.segments.back() == "*";
    size_t fixed = route.segments.size() - (rest ? 1 : 0);
    if (rest ? segments.size() < fixed : segments.size() != fixed) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < fixed && match; ++i) {
      const std::string& want = route.segments[i];
      if (IsParam(want)) {
        std::string decoded;
        // An empty parameter segment never matches; a failed match drops the local params.
        match = !segments[i].empty() && PathUnescape(segments[i], decoded);
        params[want.substr(1, want.size() - 2)] = std::move(decoded);
      } else {
        std::string decoded;
        match = PathUnescape(segments[i], decoded) && decoded == want;
      }
    }
    if (!match) continue;
    // The path matched, so the method is recorded for the Allow header and a later route may still
    // match.
    if (!route.method.empty() && route.method != r.method) {
      if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) allowed.push_back(route.method);
      continue;
    }
    // Overwrites same-named parameters set by an outer router.
    for (auto& [k, v] : params) r.params[k] = std::move(v);
    route.handler(w, r);
    return;
  }
  if (!allowed.empty()) {
    for (const auto& m : allowed) w.Headers().Add("Allow", m);
    w.WriteHeader(405);
    return;
  }
  for (const MountPoint& m : mounts_) {
    std::string_view raw = r.routeRawPath;
    // The prefix must end at a segment boundary, so "/api" matches "/api/x" but not "/apix".
    if (!m.prefix.empty() && !(raw == m.prefix || (raw.starts_with(m.prefix) && raw[m.prefix.size()] == '/'))) continue;
    // "/api" leaves "/", and "/api/x" leaves "/x".
    std::string rest(raw.size() > m.prefix.size() ? raw.substr(m.prefix.size()) : std::string_view("/"));
    std::string savedRaw = std::move(r.routeRawPath), saved = std::move(r.routePath);
    r.routeRawPath = rest;
    PathUnescape(rest, r.routePath);
    m.handler(w, r);
    // The outer router's middlewares see the route paths as they were once the mounted handler
    // returns.
    r.routeRawPath = std::move(savedRaw);
    r.routePath = std::move(saved);
    return;
  }
  NotFound(w, r);
}

}  // namespace platform::http
