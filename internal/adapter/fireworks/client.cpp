#include "internal/adapter/fireworks/client.hpp"

#include <re2/re2.h>
#include <strings.h>

#include <charconv>

#include "platform/json/parse.hpp"
#include "sdk/zarnretry/retry.hpp"

namespace quotarium::fireworks {

namespace errors = platform::errors;
namespace json = platform::json;
using Json = json::Value;
using namespace std::chrono_literals;

namespace {

const RE2& SuspendedPattern() {
  static const RE2 re("Account (\\S+) is suspended");
  return re;
}

std::optional<std::string> MatchSuspended(const std::string& text) {
  std::string id;
  if (RE2::PartialMatch(text, SuspendedPattern(), &id)) return id;
  return std::nullopt;
}

// Decoding follows the provider's loose JSON: keys in any letter case, missing
// keys empty, null as empty, and a value of the wrong JSON type fails the body.
struct Decoder {
  Error err;

  // Every value under `key` (any letter case) in document order; null skipped.
  std::vector<const Json*> Values(const Json& obj, const char* key) {
    std::vector<const Json*> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (strcasecmp(it.key().c_str(), key) == 0 && !it.value().is_null()) out.push_back(&it.value());
    }
    return out;
  }
  void Mismatch(const Json& j, const char* field, const char* want) {
    if (!err)
      err = errors::New("json: cannot unmarshal " + std::string(json::KindName(j)) + " into field " + field +
                        " of type " + want);
  }
  std::string String(const Json& obj, const char* key) {
    std::string out;
    for (const Json* v : Values(obj, key)) {
      if (!v->is_string())
        Mismatch(*v, key, "string");
      else
        out = v->get<std::string>();
    }
    return out;
  }
  double Number(const Json& obj, const char* key) {
    double out = 0;
    for (const Json* v : Values(obj, key)) {
      if (!v->is_number())
        Mismatch(*v, key, "float64");
      else
        out = v->get<double>();
    }
    return out;
  }
  std::vector<const Json*> Objects(const Json& obj, const char* key) {
    std::vector<const Json*> out;
    for (const Json* v : Values(obj, key)) {
      if (!v->is_array()) {
        Mismatch(*v, key, "array");
        continue;
      }
      out.clear();
      for (const auto& e : *v) {
        if (e.is_null())
          out.push_back(nullptr);
        else if (!e.is_object())
          Mismatch(e, key, "object");
        else
          out.push_back(&e);
      }
    }
    return out;
  }
  const Json* Object(const Json& obj, const char* key) {
    const Json* out = nullptr;
    for (const Json* v : Values(obj, key)) {
      if (!v->is_object())
        Mismatch(*v, key, "object");
      else
        out = v;
    }
    return out;
  }
};

std::expected<Json, Error> ParseBody(const std::string& body) {
  auto j = json::Parse(body);
  if (j && !j->is_object() && !j->is_null()) {
    return std::unexpected(
        errors::New("json: cannot unmarshal " + std::string(json::KindName(*j)) + " into an object"));
  }
  return j;
}

double ParseLimit(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

const std::string kMonthlySpend = "/quotas/monthly-spend-usd";

// How much of a body that is not the provider's error form an error text
// quotes: enough to recognise a proxy's or gateway's page.
constexpr size_t kQuotedBody = 300;

// `size` is the whole body's length, which may exceed what was read.
std::string QuotedBody(const std::string& body, size_t size) {
  if (body.size() <= kQuotedBody && size <= body.size()) return body;
  size_t cut = std::min(kQuotedBody, body.size());
  while (cut > 0 && cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
    --cut;  // whole characters
  return body.substr(0, cut) + "... (" + std::to_string(size) + " bytes)";
}

// A key with CR, LF or another control character would add header lines.
Error CheckKey(const std::string& apiKey) {
  for (unsigned char c : apiKey) {
    if (c < 0x20 || c == 0x7F) return errors::New("invalid API key: contains control characters");
  }
  return {};
}

}  // namespace

std::string accountIDFromName(const std::string& name) {
  auto slash = name.find('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::expected<std::vector<domain::QuotaData>, Error> parseQuotas(const std::string& body) {
  auto j = ParseBody(body);
  if (!j) return std::unexpected(errors::Wrap("json.Unmarshal", j.error()));
  Decoder d;
  std::vector<domain::QuotaData> out;
  if (j->is_null()) return out;
  for (const Json* q : d.Objects(*j, "quotas")) {
    if (!q) continue;
    std::string name = d.String(*q, "name");
    d.String(*q, "value");
    std::string maxValue = d.String(*q, "maxValue");
    double usage = d.Number(*q, "usage");
    if (!(name.size() >= kMonthlySpend.size() &&
          name.compare(name.size() - kMonthlySpend.size(), kMonthlySpend.size(), kMonthlySpend) == 0) &&
        name != "quotas/monthly-spend-usd") {
      continue;
    }
    domain::QuotaData qd;
    qd.MonthlySpendUSD = usage;
    qd.MonthlyLimitUSD = ParseLimit(maxValue);
    qd.UsagePercent = qd.MonthlyLimitUSD > 0 ? qd.MonthlySpendUSD / qd.MonthlyLimitUSD * 100 : 0;
    out.push_back(qd);
  }
  if (d.err) return std::unexpected(errors::Wrap("json.Unmarshal", d.err));
  return out;
}

std::expected<domain::AccountInfo, Error> parseAccount(const std::string& body) {
  auto j = ParseBody(body);
  if (!j) return std::unexpected(errors::Wrap("json.Unmarshal", j.error()));
  Decoder d;
  std::vector<const Json*> accounts;
  if (!j->is_null()) accounts = d.Objects(*j, "accounts");
  std::string name, state;
  if (!accounts.empty() && accounts[0]) {
    name = d.String(*accounts[0], "name");
    state = d.String(*accounts[0], "state");
  }
  for (size_t i = 1; i < accounts.size(); ++i) {
    if (accounts[i]) {
      d.String(*accounts[i], "name");
      d.String(*accounts[i], "state");
    }
  }
  if (d.err) return std::unexpected(errors::Wrap("json.Unmarshal", d.err));
  if (accounts.empty()) return std::unexpected(errors::New("no accounts found"));
  return domain::AccountInfo{accountIDFromName(name), state};
}

Error errorFromStatus(int status, const std::string& body) {
  std::string prefix = "HTTP " + std::to_string(status) + ": ";
  auto j = ParseBody(body);
  Decoder d;
  std::string message;
  if (j && !j->is_null()) {
    if (const Json* e = d.Object(*j, "error")) {
      message = d.String(*e, "message");
      d.String(*e, "code");
    }
  }
  if (!j || d.err) return errors::New(prefix + QuotedBody(body, body.size()));
  if (status == 412) {
    if (auto id = MatchSuspended(message)) return domain::NewSuspendedError(*id);
  }
  return errors::New(prefix + message);
}

std::shared_ptr<Client> New(std::string baseURL, const std::string& proxy,
                            std::shared_ptr<const zarnlogger::Logger> log) {
  if (!log) log = zarnlogger::Discard();
  platform::httpclient::Options opts;
  opts.timeout = 30s;
  opts.maxRedirects = 10;
  if (!proxy.empty()) {
    if (Error err = platform::httpclient::Client::CheckURL(proxy)) {
      log->Warn("fireworks: failed to parse proxy URL", {"proxy", proxy, "error", err});
    } else {
      opts.proxy = proxy;
    }
  }
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::make_shared<Client>(std::move(baseURL), std::make_shared<platform::httpclient::Client>(opts),
                                  std::move(log));
}

std::expected<std::string, Error> Client::httpGet(const Context& ctx, const std::string& path,
                                                  const std::string& apiKey) const {
  auto resp =
      httpClient->Get(ctx, baseURL + path, {{"Authorization", "Bearer " + apiKey}, {"Accept", "application/json"}});
  if (metrics) metrics->ProviderRequest(!resp ? "failure" : resp->status < 400 ? "success" : "error");
  if (!resp) {
    if (errors::As<platform::httpclient::BodyError>(resp.error())) {
      return std::unexpected(errors::Wrap("io.ReadAll", resp.error()));
    }
    return std::unexpected(errors::Wrap("c.httpClient.Do", resp.error()));
  }
  if (resp->truncated && resp->status < 400) {
    return std::unexpected(errors::Wrap(
        "io.ReadAll", errors::Of(platform::httpclient::BodyError{
                          errors::New("response body larger than " + std::to_string(resp->body.size()) + " bytes")})));
  }
  if (resp->status < 400) return std::move(resp->body);
  // A body cut at the bound is no error form: quoted like any other text.
  if (resp->truncated) {
    return std::unexpected(
        errors::New("HTTP " + std::to_string(resp->status) + ": " + QuotedBody(resp->body, resp->size)));
  }
  return std::unexpected(errorFromStatus(resp->status, resp->body));
}

std::expected<domain::AccountInfo, Error> Client::ResolveAccount(const Context& ctx, const std::string& apiKey) const {
  if (Error err = CheckKey(apiKey)) return std::unexpected(err);
  auto body = httpGet(ctx, "/v1/accounts", apiKey);
  if (!body) {
    if (auto id = MatchSuspended(body.error().Message())) return domain::AccountInfo{*id, "SUSPENDED"};
    return std::unexpected(body.error());
  }
  return parseAccount(*body);
}

std::expected<std::vector<domain::QuotaData>, Error> Client::fetchQuotaOnce(const Context& ctx,
                                                                            const std::string& accountID,
                                                                            const std::string& apiKey) const {
  auto body = httpGet(ctx, "/v1/accounts/" + accountID + "/quotas", apiKey);
  // The attempt reports the provider's own failure ("HTTP 500: ..."), which is
  // what operators see as the last sync error after the retries.
  if (!body) return std::unexpected(body.error());
  return parseQuotas(*body);
}

std::expected<std::vector<domain::QuotaData>, Error> Client::FetchQuota(const Context& ctx,
                                                                        const std::string& accountID,
                                                                        const std::string& apiKey) const {
  if (Error err = CheckKey(apiKey)) return std::unexpected(err);
  std::vector<domain::QuotaData> result;
  Error err = zarnretry::Do(
      ctx,
      [&]() -> Error {
        auto quotas = fetchQuotaOnce(ctx, accountID, apiKey);
        if (!quotas) return quotas.error();
        result = std::move(*quotas);
        return {};
      },
      {zarnretry::WithMaxAttempts(3), zarnretry::WithExponentialBackoff(2s, 2.0, 30s),
       zarnretry::WithRetryIf([](const Error& e) { return errors::As<domain::SuspendedError>(e) == nullptr; }),
       zarnretry::WithLogger(log)});
  if (err) return std::unexpected(errors::Wrap("zarnretry.Do", err));
  return result;
}

}  // namespace quotarium::fireworks
