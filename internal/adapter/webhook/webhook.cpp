/*
 * Builds spend-alert deliveries and posts them to one receiver URL. New decodes the optional
 * secret into raw key bytes, strips user information from the URL for error texts, and sets up an
 * HTTP client that follows no redirects and keeps at most kMaxAnswer bytes of the answer. Send
 * renders the body with Payload and sets webhook-id. When a key is set, it adds a timestamp and a
 * Signature over id, timestamp and body, all taken from one `now`. It then reports the status,
 * body and Retry-After delay, or an error whose text shows the URL without its user information.
 */
#include "internal/adapter/webhook/webhook.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/json/json.hpp"

namespace quotarium::webhook {

namespace errors = platform::errors;
namespace json = platform::json;

namespace {

// The answer's start is all an error text quotes.
constexpr size_t kMaxAnswer = 4096;

std::string WithoutUserInfo(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// Seconds, or an HTTP date; 0 when absent or unreadable.
platform::chrono::Duration RetryAfter(const std::string& value) {
  int64_t seconds = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be an integer, so "12s" falls through to the date form; a negative count
  // such as "-5" becomes 0.
  if (!value.empty() && r.ec == std::errc() && r.ptr == value.data() + value.size()) {
    return std::chrono::seconds(std::max<int64_t>(seconds, 0));
  }
  std::tm tm{};
  if (::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) {
    // The wait is the date minus the current time; a date already past gives 0.
    int64_t at = ::timegm(&tm) - std::time(nullptr);
    if (at > 0) return std::chrono::seconds(at);
  }
  return platform::chrono::Duration(0);
}

// One decimal, e.g. 83.333 gives "83.3" and 80 gives "80.0".
std::string Percent(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes; a 32-byte MAC needs 45 and gets n = 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::expected<std::string, Error> Unbase64(std::string_view text) {
  // Only padded base64 is accepted, and empty text is rejected too.
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(errors::New("invalid base64 length"));
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected(errors::New("invalid base64"));
  // The decoder counts padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // EVP_DecodeBlock yields three bytes per four characters, padding included, so "QQ==" gives n =
  // 3 and one real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Signature(const std::string& key, const std::string& id, int64_t timestamp, const std::string& body) {
  std::string signed_ = id + "." + std::to_string(timestamp) + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_.data()),
       signed_.size(), mac, &len);
  return "v1," + Base64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// A null event is the test delivery, which gets a fresh UUID on every call.
std::string Payload(const domain::AlertEvent* e, const std::string& format, const zarntypes::Time& now) {
  json::Writer w;
  w.BeginObject();
  // The Slack form is a single text field; it returns early, without id, type or occurred_at.
  if (format == "slack") {
    w.Key("text");
    if (!e) {
      w.String("quotarium: a test of the spend alerts.");
    } else {
      char spend[64];
      // Two decimals, e.g. "$40.00 of $50.00".
      std::snprintf(spend, sizeof spend, "$%.2f of $%.2f", e->SpendUSD, e->LimitUSD);
      w.String("quotarium: account " + e->Profile + " has used " + Percent(e->UsagePercent) +
               "% of its monthly limit (" + spend + "), crossing the " + Percent(e->ThresholdPercent) + "% threshold.");
    }
    w.EndObject();
    return w.Take();
  }
  w.Key("id");
  w.String(e ? e->ID.String() : zarntypes::NewUUID().String());
  w.Key("type");
  w.String(e ? "spend.threshold_crossed" : "test");
  if (e) {
    w.Key("profile");
    w.BeginObject();
    w.Key("id");
    w.String(e->ProfileID.String());
    w.Key("name");
    w.String(e->Profile);
    w.Key("account_id");
    w.String(e->AccountID);
    w.EndObject();
    w.Key("period_start");
    w.String(e->PeriodStart);
    w.Key("threshold_percent");
    w.Double(e->ThresholdPercent);
    w.Key("usage_percent");
    w.Double(e->UsagePercent);
    w.Key("spend_usd");
    w.Double(e->SpendUSD);
    w.Key("limit_usd");
    w.Double(e->LimitUSD);
  }
  w.Key("occurred_at");
  // An event keeps its FiredAt, so every retry carries the same time; only the test uses `now`.
  w.String((e ? e->FiredAt : now).ToRFC3339());
  w.EndObject();
  return w.Take();
}

std::expected<std::shared_ptr<Sender>, Error> New(Options options) {
  auto s = std::make_shared<Sender>();
  // An empty secret leaves key empty, and Send then adds no signature headers.
  if (!options.secret.empty()) {
    std::string_view b64 = options.secret;
    if (b64.starts_with("whsec_")) b64.remove_prefix(6);
    // A secret of just "whsec_" leaves nothing to decode and fails as an invalid base64 length.
    auto key = Unbase64(b64);
    if (!key) return std::unexpected(errors::New("alert secret: " + key.error().Message()));
    s->key = std::move(*key);
  }
  // Computed before options is moved below, while options.url is still intact.
  s->shown = WithoutUserInfo(options.url);
  platform::httpclient::Options http;
  http.proxy = options.proxy;
  http.timeout = options.timeout;
  // A redirect answer is reported with its own status instead of being followed.
  http.maxRedirects = 0;
  http.maxBodyBytes = kMaxAnswer;
  s->client = std::make_unique<platform::httpclient::Client>(http);
  s->options = std::move(options);
  return s;
}

service::AlertSender::Outcome Sender::Send(const platform::context::Context& ctx,
                                           const domain::AlertEvent* event) const {
  // One instant feeds the test body, the timestamp header and the signature, so the three agree.
  zarntypes::Time now = zarntypes::Time::Now();
  std::string body = Payload(event, options.format, now);
  // The event's id on every attempt, so receivers can drop repeats; a test gets its own.
  std::string id = event ? event->ID.String() : zarntypes::NewUUID().String();
  platform::httpclient::Headers headers = {{"Content-Type", "application/json"}, {"webhook-id", id}};
  if (!key.empty()) {
    headers.emplace_back("webhook-timestamp", std::to_string(now.Unix()));
    headers.emplace_back("webhook-signature", Signature(key, id, now.Unix(), body));
  }
  Outcome out;
  auto resp = client->Do(ctx, "POST", options.url, headers, body);
  if (!resp) {
    // The error names the URL; its user information (a password) never shows.
    std::string message = resp.error().Message();
    // The client's message names the URL in its redacted form; each occurrence is replaced by
    // shown.
    std::string redacted = platform::httpclient::Client::Redacted(options.url);
    for (size_t at; (at = message.find(redacted)) != std::string::npos;) message.replace(at, redacted.size(), shown);
    out.err = errors::New(message);
    return out;
  }
  // Any status is returned as is with err unset; judging it is left to the caller.
  out.status = resp->status;
  out.body = std::move(resp->body);
  // A missing header reads as empty text, which yields a delay of 0.
  out.retryAfter = RetryAfter(resp->Header("Retry-After"));
  return out;
}

}  // namespace quotarium::webhook
