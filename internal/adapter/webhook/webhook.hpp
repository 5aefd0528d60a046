// Alert deliveries to the operator's receiver: one POST per event, as JSON
// or as a Slack message, signed in the Standard Webhooks form when a secret
// is set. Each attempt has a 10 s limit; redirects are not followed; the
// answer is read up to a small bound.
//
//   auto sender = webhook::New({.url = url, .format = "json", .secret = "whsec_..."});
//   auto out = (*sender)->Send(ctx, &event);   // out.status, out.err
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "internal/core/service/service.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace quotarium::webhook {

using platform::errors::Error;

struct Options {
  std::string url;
  std::string format = "json";  // json or slack
  std::string secret;           // whsec_<base64>; empty: unsigned
  std::string proxy;            // empty: direct
  platform::chrono::Duration timeout = std::chrono::seconds(10);
};

class Sender : public service::AlertSender {
 public:
  Outcome Send(const platform::context::Context& ctx, const domain::AlertEvent* event) const override;

  Options options;
  std::string key;    // the secret's decoded bytes
  std::string shown;  // the URL without its user information, for error texts
  std::unique_ptr<platform::httpclient::Client> client;
};

// Fails for a secret whose base64 part does not decode.
std::expected<std::shared_ptr<Sender>, Error> New(Options options);

// The body of a delivery; nullptr: the test delivery.
std::string Payload(const domain::AlertEvent* event, const std::string& format, const zarntypes::Time& now);
// "v1,<base64 of HMAC-SHA256(key, id + "." + timestamp + "." + body)>".
std::string Signature(const std::string& key, const std::string& id, int64_t timestamp, const std::string& body);
std::string Base64(std::string_view bytes);
std::expected<std::string, Error> Unbase64(std::string_view text);

}  // namespace quotarium::webhook
