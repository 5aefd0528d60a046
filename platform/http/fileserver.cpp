/*
 * Serves in-memory files over HTTP. FileServer and File build an Entry per file once, holding its
 * content type, an ETag hashed from the bytes and an optional gzip form, and the handler holds it
 * through a shared_ptr. For each request, ServeContent chooses between a 304, the gzip body, the
 * whole plain body and byte ranges parsed by ParseRanges. FileServer also lists the set at its
 * root and redirects the bare prefix. StripPrefix rewrites the request's route paths for the next
 * handler and restores them afterwards.
 */
#include "platform/http/fileserver.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace platform::http {

namespace {

struct Range {
  size_t start, length;
};

// "bytes=0-4,10-,-3" against a size; nullopt when the header cannot be read,
// an empty list when no range can be met.
std::optional<std::vector<Range>> ParseRanges(std::string_view spec, size_t size) {
  // Example with size 10: "bytes=0-4,10-,-3" yields {0,5} and {7,3}. The part "10-" starts past
  // the end and is dropped rather than treated as an error.
  if (!spec.starts_with("bytes=")) return std::nullopt;
  spec.remove_prefix(6);
  std::vector<Range> out;
  bool any = false;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Empty parts, such as the one between ",,", are skipped and do not count as ranges.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // from_chars into size_t rejects signs, overflow and trailing characters, so "1x" or an empty
    // number fails the whole header.
    auto num = [](std::string_view s, size_t& v) {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    any = true;
    size_t first = 0, last = 0;
    if (a.empty()) {  // the last b bytes
      if (!num(b, last)) return std::nullopt;
      // A suffix of 0, or any suffix on an empty file, cannot be met and is dropped. A suffix
      // larger than the file covers the whole file.
      if (last == 0 || size == 0) continue;
      if (last > size) last = size;
      out.push_back({size - last, last});
      continue;
    }
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      // "N-" runs to the end. On an empty file last stays 0, and the first >= size check below
      // drops the range.
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!num(b, last) || last < first) return std::nullopt;
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    // Ranges are kept as given: overlapping or out-of-order ones are neither merged nor sorted.
    if (first >= size) continue;
    out.push_back({first, last - first + 1});
  }
  // "bytes=" with no parts is unreadable. Parts that all missed instead give the empty list, and
  // so a 416 "failed to overlap".
  if (!any) return std::nullopt;
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One file with what is worked out once: its type, its tag and its
// compressed form.
struct Entry {
  std::string name;
  std::string_view data;
  std::string_view gzipped;  // empty: none
  std::string type;
  std::string etag;  // a quoted hash of the content
};

Entry MakeEntry(std::string name, std::string_view data, std::string_view gzipped) {
  // The hash depends on every content byte, so a file with new contents gets a new ETag. It is
  // printed as 16 lowercase hex digits and wrapped in double quotes.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a: enough to tell builds apart
  for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string type(TypeByExtension(name));
  // The extension table wins; only unknown extensions fall back to sniffing the bytes.
  if (type.empty()) type = DetectContentType(data);
  return Entry{std::move(name), data, gzipped, std::move(type), std::string("\"") + hex + "\""};
}

// Whether the client takes gzip: "gzip" listed without q=0.
bool AcceptsGzip(const Request& r) {
  for (const auto& value : r.header.Values("Accept-Encoding")) {
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t semi = part.find(';');
      std::string_view coding = part.substr(0, semi);
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      // Only the first gzip or x-gzip entry decides; later ones are not looked at.
      if (coding != "gzip" && coding != "x-gzip") continue;
      if (semi == std::string_view::npos) return true;
      std::string_view params = part.substr(semi + 1);
      size_t q = params.find("q=");
      if (q == std::string_view::npos) return true;
      std::string_view qv = params.substr(q + 2);
      // A q value made only of zeros, dots and spaces refuses gzip. "gzip;q=0" and "gzip;q=0.000"
      // give false, while "gzip;q=0.5" gives true.
      return !(qv.starts_with("0") && qv.find_first_not_of("0. ") == std::string_view::npos);
    }
  }
  return false;
}

// Whether If-None-Match names one of the tags.
bool NoneMatch(const Request& r, const std::string& tag, const std::string& gzTag) {
  for (const auto& value : r.header.Values("If-None-Match")) {
    std::string_view v = value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      // Weak tags are compared as if strong, and "*" matches any file.
      if (t.starts_with("W/")) t.remove_prefix(2);
      if (t == "*" || t == tag || (!gzTag.empty() && t == gzTag)) return true;
    }
  }
  return false;
}

// Answers with the file: 304 when the client holds it already, gzip when it
// takes it (never for ranges, which count in the plain form), else the plain
// bytes or the ranges asked for. Clients revalidate every time (no-cache), so
// a new build is seen at once.
void ServeContent(ResponseWriter& w, Request& r, const Entry& e) {
  std::string_view data = e.data;
  const std::string& type = e.type;
  bool readMethod = r.method == "GET" || r.method == "HEAD";
  std::string rangeHeader = r.header.Get("Range");
  // Ranges count in the plain bytes, so a GET or HEAD with a Range header never gets gzip. Other
  // methods ignore Range and may still get gzip.
  bool gzip = !e.gzipped.empty() && (rangeHeader.empty() || !readMethod) && AcceptsGzip(r);
  // Gives the gzip form its own tag by inserting "-gzip" before the closing quote, so "ab" in
  // quotes becomes "ab-gzip" in quotes. Either form can then revalidate.
  std::string gzTag = e.gzipped.empty() ? "" : e.etag.substr(0, e.etag.size() - 1) + "-gzip\"";
  Header& h = w.Headers();
  h.Set("ETag", gzip ? gzTag : e.etag);
  h.Set("Cache-Control", "no-cache");
  // Vary is sent whenever a gzip form exists, plain answers included, so caches keep the two forms
  // apart.
  if (!e.gzipped.empty()) h.Set("Vary", "Accept-Encoding");
  // Only GET and HEAD revalidate. The 304 is written before Accept-Ranges and Content-Type are
  // set.
  if (readMethod && NoneMatch(r, e.etag, gzTag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Accept-Ranges", "bytes");
  if (gzip) {
    h.Set("Content-Type", type);
    h.Set("Content-Encoding", "gzip");
    w.WriteHeader(200);
    w.Write(e.gzipped);
    return;
  }
  // Other methods get the full body even when they send a Range header.
  if (rangeHeader.empty() || !readMethod) {
    h.Set("Content-Type", type);
    w.WriteHeader(200);
    w.Write(data);
    return;
  }
  auto ranges = ParseRanges(rangeHeader, data.size());
  if (!ranges || ranges->empty()) {
    // Content-Range is set before Error, which only sets other header names, so the 416 still
    // carries the file size.
    w.Headers().Set("Content-Range", "bytes */" + std::to_string(data.size()));
    Error(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
    return;
  }
  // The end is inclusive: start 7 and length 3 of a 10-byte file give "bytes 7-9/10".
  auto contentRange = [&](const Range& rg) {
    return "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) + "/" +
           std::to_string(data.size());
  };
  if (ranges->size() == 1) {
    const Range& rg = ranges->front();
    w.Headers().Set("Content-Type", type);
    w.Headers().Set("Content-Range", contentRange(rg));
    w.WriteHeader(206);
    w.Write(data.substr(rg.start, rg.length));
    return;
  }
  // A fixed boundary string. Each part carries its own Content-Range, and the body ends with the
  // closing "--boundary--" line.
  const std::string boundary = "3d6b6a416f9b5d7b1f2c";
  std::string body;
  for (const Range& rg : *ranges) {
    body += "--" + boundary + "\r\nContent-Range: " + contentRange(rg) + "\r\nContent-Type: " + type + "\r\n\r\n";
    body.append(data.substr(rg.start, rg.length));
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  w.Headers().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.WriteHeader(206);
  w.Write(body);
}

}  // namespace

// Only the text after the last dot counts, lowercased, so "app.min.JS" looks up ".js". A name
// without a dot, or with an unlisted extension, gives "".
std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view() : it->second;
}

Handler FileServer(const FileSet& files, const FileSet* gzipped) {
  // Built once when the handler is made. The lambda holds a shared_ptr, so copies of the handler
  // share one map, and std::less<> lets find take the string_view path directly.
  auto entries = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  for (const auto& [name, data] : files) {
    std::string_view gz;
    if (gzipped) {
      if (auto it = gzipped->find(name); it != gzipped->end()) gz = it->second;
    }
    entries->emplace(name, MakeEntry(name, data, gz));
  }
  return [entries](ResponseWriter& w, Request& r) {
    std::string_view path = r.routePath;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // routePath is empty only for the prefix alone, e.g. "/static" after StripPrefix("/static").
    if (r.routePath.empty()) {
      // The directory without its slash: relative links in the listing would
      // miss it. Redirect relatively ("static/"), as a path of "//host" must
      // not become a redirect to another host.
      std::string_view raw = r.rawPath;
      // Takes the last segment of the raw path, so "/static" with query "v=1" gives Location
      // "static/?v=1". With no slash at all, npos + 1 is 0 and the whole path is kept.
      std::string target(raw.substr(raw.rfind('/') + 1));
      target += '/';
      if (!r.query.empty()) target += "?" + r.query;
      w.Headers().Set("Location", target);
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      w.Write("<a href=\"" + HTMLEscape(target) + "\">Moved Permanently</a>.\n");
      return;
    }
    // A route of "/" or of only slashes lists every name as a relative link, in map order, escaped
    // for both the attribute and the text.
    if (path.empty()) {
      std::string listing = "<pre>\n";
      for (const auto& [name, entry] : *entries) {
        listing += "<a href=\"" + HTMLEscape(name) + "\">" + HTMLEscape(name) + "</a>\n";
      }
      listing += "</pre>\n";
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(listing);
      return;
    }
    auto it = entries->find(path);
    if (it == entries->end()) {
      NotFound(w, r);
      return;
    }
    ServeContent(w, r, it->second);
  };
}

Handler File(std::string name, std::string_view data, std::string_view gzipped) {
  // Made once; the const Entry is shared by every copy of the handler.
  auto entry = std::make_shared<const Entry>(MakeEntry(std::move(name), data, gzipped));
  return [entry](ResponseWriter& w, Request& r) { ServeContent(w, r, *entry); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    // Both forms must start with the prefix. If the escaped form differs, e.g. "/%73tatic", the
    // request gets a 404.
    if (!r.routePath.starts_with(prefix) || !r.routeRawPath.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    // The paths are saved here and restored after next returns, so code running after this handler
    // sees them unchanged.
    std::string savedRaw = r.routeRawPath, saved = r.routePath;
    r.routePath.erase(0, prefix.size());
    r.routeRawPath.erase(0, prefix.size());
    next(w, r);
    r.routeRawPath = std::move(savedRaw);
    r.routePath = std::move(saved);
  };
}

}  // namespace platform::http
