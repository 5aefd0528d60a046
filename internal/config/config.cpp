/*
 * Loads the settings in two passes. zarnconfig parses the required sections, while the optional
 * ones are marked env:"-" and filled by Optional. Optional looks up each variable in the
 * environment, then in ".env", and leaves the field's default when it finds neither. Every reader
 * runs while the list in Load is built, and the first non-empty error in list order is returned.
 * Checks that span settings, such as the concurrency cap, format, secret prefix and time zone,
 * follow afterwards.
 */
#include "internal/config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "platform/chrono/duration.hpp"
#include "platform/chrono/time.hpp"
#include "sdk/zarnconfig/config.hpp"

namespace quotarium::config {

namespace errors = platform::errors;

namespace {

// Optional settings: the environment, else ".env", else the default.
class Optional {
 public:
  Optional() {
    // A missing or unreadable ".env" leaves dotenv_ empty.
    if (auto vars = zarnconfig::loadEnvFile(".env")) dotenv_ = std::move(*vars);
  }
  const std::string* Find(const std::string& name) {
    // An environment value, even an empty one, wins over ".env". It is copied into held_, so the
    // pointer stays valid only until the next Find.
    if (const char* v = std::getenv(name.c_str())) return &(held_ = v);
    auto it = dotenv_.find(name);
    return it == dotenv_.end() ? nullptr : &it->second;
  }
  errors::Error Text(const std::string& name, std::string& out) {
    // Never fails; a variable set to empty replaces the default with "".
    if (const auto* v = Find(name)) out = *v;
    return {};
  }
  errors::Error Int(const std::string& name, int64_t& out, int64_t min) {
    const auto* v = Find(name);
    if (!v) return {};
    int64_t n = 0;
    auto r = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must parse, so "8 " fails on the trailing blank and "0" fails when min is 1.
    if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < min) {
      return errors::New(name + ": not a whole number of at least " + std::to_string(min) + ": \"" + *v + "\"");
    }
    out = n;
    return {};
  }
  errors::Error Duration(const std::string& name, std::chrono::nanoseconds& out, bool zeroAllowed = false) {
    const auto* v = Find(name);
    if (!v) return {};
    auto d = platform::chrono::ParseDuration(*v);
    // Negative values always fail; zero passes only with zeroAllowed, so "0s" for
    // ALERTS__RETRY_MIN is rejected.
    if (!d || d->count() < 0 || (d->count() == 0 && !zeroAllowed)) {
      return errors::New(name + ": not a " + (zeroAllowed ? "" : "positive ") + "duration: \"" + *v + "\"");
    }
    out = *d;
    return {};
  }
  // Comma-separated texts, blanks around them dropped, empty ones skipped.
  errors::Error List(const std::string& name, std::vector<std::string>& out) {
    const auto* v = Find(name);
    if (!v) return {};
    // Cleared only when the variable exists; "a, ,b" gives {"a", "b"}, and an empty value yields
    // an empty list.
    out.clear();
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
    }
    return {};
  }
  // Comma-separated percentages in (0, 1000]; duplicates dropped, sorted.
  errors::Error Percentages(const std::string& name, std::vector<double>& out) {
    const auto* v = Find(name);
    if (!v) return {};
    auto list = ParsePercentages(*v);
    if (!list) return errors::New(name + ": " + list.error().Message());
    out = std::move(*list);
    return {};
  }

 private:
  std::map<std::string, std::string> dotenv_;
  std::string held_;
};

}  // namespace

std::expected<std::vector<double>, errors::Error> ParsePercentages(std::string_view text) {
  std::vector<double> out;
  size_t start = 0;
  // The "<=" visits the empty piece after a trailing comma, which is then skipped; empty text
  // returns an empty list without error.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      double d = 0;
      auto r = std::from_chars(part.data(), part.data() + part.size(), d);
      // The negated range test also rejects "nan", and "inf" fails the upper bound.
      if (r.ec != std::errc() || r.ptr != part.data() + part.size() || !(d > 0 && d <= 1000)) {
        return std::unexpected(errors::New("not a percentage in (0, 1000]: \"" + std::string(part) + "\""));
      }
      out.push_back(d);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The count is checked before duplicates go, so eleven entries fail even when only ten differ.
  if (out.size() > 10) return std::unexpected(errors::New("at most 10 thresholds"));
  std::sort(out.begin(), out.end());
  // "80,50,80" sorts to 50,80,80 and ends as 50,80.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Config, errors::Error> Load() {
  auto cfg = zarnconfig::Parse<Config>({zarnconfig::WithEnvFile(".env")});
  if (!cfg) return cfg;
  Optional opt;
  Alerts& a = cfg->Alerts;
  // The readers fill their fields as the list is built, before any error is looked at.
  for (errors::Error err :
       {opt.Percentages("ALERTS__THRESHOLDS", a.Thresholds), opt.Text("ALERTS__WEBHOOK_URL", a.WebhookURL),
        opt.Text("ALERTS__FORMAT", a.Format), opt.Text("ALERTS__SECRET", a.Secret),
        opt.Duration("ALERTS__RETRY_MIN", a.RetryMin), opt.Int("ALERTS__MAX_ATTEMPTS", a.MaxAttempts, 1),
        opt.Text("ALERTS__PROXY", a.Proxy), opt.Text("BILLING__TIMEZONE", cfg->Billing.Timezone),
        opt.Int("HISTORY__RETENTION_DAYS", cfg->History.RetentionDays, 1),
        opt.Duration("SERVER__SHUTDOWN_DELAY", cfg->Ops.ShutdownDelay, true),
        opt.List("SERVER__AUTH_TOKENS", cfg->Ops.AuthTokens),
        opt.Text("SERVER__TRUSTED_PROXY_HEADER", cfg->Ops.TrustedProxyHeader),
        opt.List("SERVER__TRUSTED_PROXIES", cfg->Ops.TrustedProxies),
        opt.Duration("SCHEDULER__RUN_TIMEOUT", cfg->Ops.RunTimeout),
        opt.Int("SCHEDULER__SYNC_CONCURRENCY", cfg->Ops.SyncConcurrency, 1)}) {
    if (err) return std::unexpected(err);
  }
  if (cfg->Ops.SyncConcurrency > 64) {
    return std::unexpected(
        errors::New("SCHEDULER__SYNC_CONCURRENCY: at most 64, not " + std::to_string(cfg->Ops.SyncConcurrency)));
  }
  if (a.Format != "json" && a.Format != "slack") {
    return std::unexpected(errors::New("ALERTS__FORMAT: json or slack, not \"" + a.Format + "\""));
  }
  // Only the prefix is checked here; the base64 part is decoded in webhook::New.
  if (!a.Secret.empty() && !a.Secret.starts_with("whsec_")) {
    return std::unexpected(errors::New("ALERTS__SECRET: must begin with whsec_"));
  }
  // The zone is loaded here only to validate it; the builder loads it again.
  if (auto zone = platform::chrono::Location::Load(cfg->Billing.Timezone); !zone) {
    return std::unexpected(errors::New("BILLING__TIMEZONE: unknown time zone \"" + cfg->Billing.Timezone + "\""));
  }
  return cfg;
}

}  // namespace quotarium::config
