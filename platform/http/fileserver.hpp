// Files served from a read-only set held in memory (generated into the
// executable at build time), and the prefix strip that puts them under a path.
//
//   static const http::FileSet kModules = {{"app.js", app_js}, {"api.js", api_js}};
//   router.Handle("", "/static/*", http::StripPrefix("/static", http::FileServer(kModules)));
//
// The content type comes from the extension (else from the first bytes);
// byte ranges are answered (206, multipart for several, 416 when none can be
// met); a name outside the set is 404 "404 page not found"; the root lists
// the names.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// File name (no leading "/") to contents.
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The set must outlive the handler.
Handler FileServer(const FileSet& files);

// Removes prefix from the front of the path the next handler routes on (both
// escaped and decoded forms); a path that does not start with it is 404.
Handler StripPrefix(std::string prefix, Handler next);

// "text/javascript; charset=utf-8" for ".js"; "" for an unknown extension.
std::string_view TypeByExtension(std::string_view name);

}  // namespace platform::http
