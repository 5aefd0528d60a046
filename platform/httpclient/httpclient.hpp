// An HTTP client on libcurl: one pool of connections shared by every request
// and thread, a total time-out per request, an explicit proxy (the process's
// proxy variables, NO_PROXY included, are never consulted), redirects followed
// up to a limit with credentials kept for the first host, bodies read up to a
// bound, and cancellation by the caller's context aborting the transfer at once.
//
//   httpclient::Client client({.proxy = "", .timeout = 30s});
//   auto resp = client.Get(ctx, "https://api.example.test/v1/x", {{"Accept", "application/json"}});
//   if (resp) use(resp->status, resp->body);
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/chrono/duration.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace platform::httpclient {

struct Options {
  std::string proxy;  // empty: connect directly
  chrono::Duration timeout = std::chrono::seconds(30);
  int maxRedirects = 10;  // 0: redirects are answers like any other
  // Of a longer body the first maxBodyBytes are kept (Response::truncated)
  // and the rest is never read; the connection is closed.
  size_t maxBodyBytes = 1 << 20;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // cut at maxBodyBytes
  size_t size = 0;         // the whole body's length: Content-Length, or as far as it was read
  Headers headers;         // the response's header fields, in order
  // The first value of a header field (names compare without case), or "".
  std::string Header(std::string_view name) const;
};

// Marks a failure that happened while reading the body, after the status line.
struct BodyError {
  errors::Error Err;
  std::string Message() const { return Err.Message(); }
  errors::Error Unwrap() const { return Err; }
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Failures read `Get "<url>": <reason>`; a cancelled context keeps its error reachable.
  std::expected<Response, errors::Error> Get(const context::Context& ctx, const std::string& url,
                                             const Headers& headers) const;
  // Any method; a body is sent for every method but GET. Failures read `Post "<url>": <reason>`.
  std::expected<Response, errors::Error> Do(const context::Context& ctx, const std::string& method,
                                            const std::string& url, const Headers& headers,
                                            const std::string& body) const;

  // Whether `url` is a URL libcurl can use as a proxy; the reason when not.
  static errors::Error CheckURL(const std::string& url);

  // The URL with the password of its user information shown as "xxxxx".
  static std::string Redacted(const std::string& url);

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace platform::httpclient
