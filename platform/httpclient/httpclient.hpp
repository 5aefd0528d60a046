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
#include <utility>
#include <vector>

#include "platform/chrono/duration.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace platform::httpclient {

struct Options {
  std::string proxy;  // empty: connect directly
  chrono::Duration timeout = std::chrono::seconds(30);
  int maxRedirects = 10;
  // A success answer longer than this fails the request (BodyError); of an
  // error answer (status 400 and above) the first maxBodyBytes are kept.
  size_t maxBodyBytes = 1 << 20;
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // an error answer cut at maxBodyBytes
  size_t size = 0;         // the whole body's length: Content-Length, or as far as it was read
};

// Marks a failure that happened while reading the body, after the status line.
struct BodyError {
  errors::Error Err;
  std::string Message() const { return Err.Message(); }
  errors::Error Unwrap() const { return Err; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Failures read `Get "<url>": <reason>`; a cancelled context keeps its error reachable.
  std::expected<Response, errors::Error> Get(const context::Context& ctx, const std::string& url,
                                             const Headers& headers) const;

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
