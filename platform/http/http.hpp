// The HTTP vocabulary shared by the server, the router, the file handler and
// the middleware: a request, a response writer that wrappers can wrap, and
// handlers as plain functions from the two.
//
//   http::Handler hello = [](http::ResponseWriter& w, http::Request& r) {
//     w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello " + r.path + "\n");
//   };
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"

namespace platform::http {

// Header fields; names compare without regard to case, and a name may repeat.
class Header {
 public:
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);  // replaces every value
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;   // as sent: escaped path and query
  std::string rawPath;  // the path as sent, escapes kept
  std::string path;     // the path with escapes decoded
  std::string query;    // after "?", undecoded
  Header header;
  std::string body;
  std::string remoteAddr;
  // Ends when the client's connection closes.
  context::Context ctx = context::Background();

  // What routers match: the path left after the prefixes of mounts and
  // strips (escaped and decoded forms); the fields above keep the full path.
  std::string routeRawPath;
  std::string routePath;
  std::map<std::string, std::string> params;  // {name} segments, decoded
  std::string Param(const std::string& name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends 200 first when no status was written. Returns the bytes taken.
  virtual size_t Write(std::string_view data) = 0;
  virtual void Flush() {}
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// "Not Found" for 404; "" for an unknown code.
std::string_view StatusText(int status);
// Plain-text error answer: the message and a newline.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Decodes %XX escapes; false for a malformed escape.
bool PathUnescape(std::string_view in, std::string& out);
// The first value of `key` in a query string ("a=1&b=x+y"), decoded; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// The content type of a body by its first bytes ("text/html; charset=utf-8", ...).
std::string DetectContentType(std::string_view data);

}  // namespace platform::http
