#include "platform/http/fileserver.hpp"

#include <charconv>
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
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view s, size_t& v) {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    any = true;
    size_t first = 0, last = 0;
    if (a.empty()) {  // the last b bytes
      if (!num(b, last)) return std::nullopt;
      if (last == 0 || size == 0) continue;
      if (last > size) last = size;
      out.push_back({size - last, last});
      continue;
    }
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!num(b, last) || last < first) return std::nullopt;
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    if (first >= size) continue;
    out.push_back({first, last - first + 1});
  }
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

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::string_view data) {
  std::string type(TypeByExtension(name));
  if (type.empty()) type = DetectContentType(data);
  w.Headers().Set("Accept-Ranges", "bytes");
  std::string rangeHeader = r.header.Get("Range");
  if (rangeHeader.empty() || (r.method != "GET" && r.method != "HEAD")) {
    w.Headers().Set("Content-Type", type);
    w.WriteHeader(200);
    if (r.method != "HEAD") w.Write(data);
    return;
  }
  auto ranges = ParseRanges(rangeHeader, data.size());
  if (!ranges || ranges->empty()) {
    w.Headers().Set("Content-Range", "bytes */" + std::to_string(data.size()));
    Error(w, ranges ? "invalid range: failed to overlap" : "invalid range", 416);
    return;
  }
  auto contentRange = [&](const Range& rg) {
    return "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) + "/" +
           std::to_string(data.size());
  };
  if (ranges->size() == 1) {
    const Range& rg = ranges->front();
    w.Headers().Set("Content-Type", type);
    w.Headers().Set("Content-Range", contentRange(rg));
    w.WriteHeader(206);
    if (r.method != "HEAD") w.Write(data.substr(rg.start, rg.length));
    return;
  }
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
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace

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

Handler FileServer(const FileSet& files) {
  return [&files](ResponseWriter& w, Request& r) {
    std::string_view path = r.routePath;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) {
      std::string listing = "<pre>\n";
      for (const auto& [name, data] : files) {
        listing += "<a href=\"" + HTMLEscape(name) + "\">" + HTMLEscape(name) + "</a>\n";
      }
      listing += "</pre>\n";
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      if (r.method != "HEAD") w.Write(listing);
      return;
    }
    auto it = files.find(path);
    if (it == files.end()) {
      NotFound(w, r);
      return;
    }
    ServeContent(w, r, it->first, it->second);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!r.routePath.starts_with(prefix) || !r.routeRawPath.starts_with(prefix)) {
      NotFound(w, r);
      return;
    }
    std::string savedRaw = r.routeRawPath, saved = r.routePath;
    r.routePath.erase(0, prefix.size());
    r.routeRawPath.erase(0, prefix.size());
    next(w, r);
    r.routeRawPath = std::move(savedRaw);
    r.routePath = std::move(saved);
  };
}

}  // namespace platform::http
