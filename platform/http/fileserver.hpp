// Files served from a read-only set held in memory (generated into the
// executable at build time), and the prefix strip that puts them under a path.
//
//   static const http::FileSet kModules = {{"app.js", app_js}, {"api.js", api_js}};
//   router.Handle("", "/static/*", http::StripPrefix("/static", http::FileServer(kModules)));
//
// The content type comes from the extension (else from the first bytes);
// every answer carries an ETag of the content and "Cache-Control: no-cache",
// and If-None-Match with that tag gives 304; byte ranges are answered (206,
// multipart for several, 416 when none can be met, always of the plain form); a name outside the set is 404 "404 page
// not found"; the root ("/") lists the names, and the prefix alone ("/static") is redirected (301) to it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// File name (no leading "/") to contents.
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The sets must outlive the handler. `gzipped` holds the gzip form of some
// of the files under the same names (made at build time); clients that
// accept gzip get it, with "Vary: Accept-Encoding".
Handler FileServer(const FileSet& files, const FileSet* gzipped = nullptr);
// One file, served as FileServer serves each of its files. `data` and
// `gzipped` (empty: none) must outlive the handler.
Handler File(std::string name, std::string_view data, std::string_view gzipped = {});

// Removes prefix from the front of the path the next handler routes on (both
// escaped and decoded forms); a path that does not start with it is 404.
Handler StripPrefix(std::string prefix, Handler next);

// "text/javascript; charset=utf-8" for ".js"; "" for an unknown extension.
std::string_view TypeByExtension(std::string_view name);

}  // namespace platform::http
