/*
 * Supplies the HTTP basics the handlers share: a header list looked up by name ignoring case,
 * request parameters, status texts, plain-text error answers, percent-decoding of paths and query
 * values, and content sniffing from a body's first bytes. Header keeps its fields as name-value
 * pairs in the order added. Repeated names, such as several Accept-Encoding lines, therefore stay
 * separate for Values.
 */
#include "platform/http/http.hpp"

#include <strings.h>

#include <algorithm>

namespace platform::http {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp checks whole names: "etag" matches "ETag", but
  // "ETag" does not match "ETagX".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The first matching field wins. An absent name and an empty value both give "", which Has
    // tells apart.
    if (SameName(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return SameName(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  // Every field with that name is removed and one is appended at the end, so the field moves after
  // those added since.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Codes not listed give "".
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // Headers are set before WriteHeader. nosniff asks clients not to guess another type for the
  // text body.
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

bool PathUnescape(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two more characters: "%4" at the end or "%zz" fails, and "%2F" gives "/". A '+'
    // is kept as is, and on failure out holds a partial result.
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name, value;
    std::string rawName(pair.substr(0, eq)), rawValue(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // In query strings '+' stands for a space. It is replaced before percent-decoding, so "%2B"
    // still gives '+'.
    std::replace(rawName.begin(), rawName.end(), '+', ' ');
    std::replace(rawValue.begin(), rawValue.end(), '+', ' ');
    // Pairs whose name or value fails to decode are skipped and the search goes on. The first
    // matching pair wins, and a pair without '=' gives "".
    if (!PathUnescape(rawName, name) || name != key) continue;
    if (!PathUnescape(rawValue, value)) continue;
    return value;
  }
  return std::nullopt;
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined. Markup signatures skip leading whitespace, while the
  // binary signatures below test the bytes as given.
  data = data.substr(0, 512);
  size_t i = data.find_first_not_of("\t\n\x0c\r ");
  std::string_view s = i == std::string_view::npos ? std::string_view() : data.substr(i);
  auto tagged = [&](std::string_view sig) {
    // A signature must be followed by a space or '>', compared ignoring case. "<div>" and "<Div
    // class" are HTML, but "<divx" is not, and neither is text that ends right after the
    // signature.
    if (s.size() <= sig.size() || ::strncasecmp(s.data(), sig.data(), sig.size()) != 0) return false;
    char next = s[sig.size()];
    return next == ' ' || next == '>';
  };
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHtml) {
    if (tagged(sig)) return "text/html; charset=utf-8";
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  for (unsigned char c : data) {
    // Control bytes mark the data as binary, except tab, LF, FF, CR and ESC. Bytes at or above
    // 0x80 count as text, and empty data is plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
