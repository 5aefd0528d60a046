/*
 * Collects service counters behind one mutex and renders them, with per-account gauges, in the
 * Prometheus text exposition format. The recording methods each bump a count under the lock;
 * Render writes the account families from its argument without the lock, then takes it to write
 * the counters, the duration histogram and a build info line.
 */
#include "internal/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quotarium::metrics {

namespace {

void AppendNumber(std::string& out, double v) {
  // NaN and the infinities are spelled as the exposition format expects; other values use the
  // shortest form to_chars gives, which fits in 32 chars.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

std::string Number(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

// Every family gets a HELP and a TYPE line before its samples.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view labels, double v) {
  out.append(name);
  // An empty label string writes the bare name, as for the histogram's _sum and _count.
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out += ' ';
  AppendNumber(out, v);
  out += '\n';
}

// Backslash, double quote and newline are the only characters escaped; every other byte is copied
// as it is.
void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Builds key="value" with the value escaped, so Label("result", "ok") gives result="ok".
std::string Label(std::string_view key, std::string_view value) {
  std::string out(key);
  out += "=\"";
  AppendEscaped(out, value);
  out += '"';
  return out;
}

}  // namespace

std::string EscapeLabel(std::string_view v) {
  std::string out;
  // The input size is a lower bound, since escapes only lengthen the text.
  out.reserve(v.size());
  AppendEscaped(out, v);
  return out;
}

void Metrics::SyncRun(std::string_view trigger, std::string_view result, double seconds) {
  std::lock_guard lock(mu_);
  // Runs are counted per trigger and result pair; skipped runs stay out of the duration histogram.
  ++syncRuns_[{std::string(trigger), std::string(result)}];
  if (result == "skipped") return;
  // Buckets are cumulative: a 3-second run adds one to every bucket whose bound is 3 or more.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++durationBuckets_[i];
  }
  ++durationCount_;
  durationSum_ += seconds;
}

void Metrics::ProviderRequest(std::string_view result) {
  std::lock_guard lock(mu_);
  ++provider_[std::string(result)];
}

void Metrics::HTTPRequest(int status) {
  // Statuses fold into classes by integer division, so 404 becomes 4xx and 503 becomes 5xx.
  std::string code = std::to_string(status / 100) + "xx";
  std::lock_guard lock(mu_);
  ++http_[code];
}

void Metrics::AlertFired() {
  std::lock_guard lock(mu_);
  ++alertsFired_;
}

void Metrics::AlertDelivery(std::string_view result) {
  std::lock_guard lock(mu_);
  ++deliveries_[std::string(result)];
}

std::string Metrics::Render(const std::vector<Account>& accounts, std::string_view version) const {
  std::string out;
  // A rough first allocation: a fixed head plus about 600 bytes per account.
  out.reserve(256 + accounts.size() * 600);
  // The account label of each account, escaped once for every family.
  std::vector<std::string> labels;
  labels.reserve(accounts.size());
  // Each account's label is escaped once here and reused by every per-account family.
  for (const auto& a : accounts) labels.push_back(Label("account", a.name));
  // Writes one gauge family; the header is always written, and an account whose value lambda
  // answers nullopt gets no sample line.
  auto perAccount = [&](std::string_view name, std::string_view help, auto value) {
    Header(out, name, "gauge", help);
    for (size_t i = 0; i < accounts.size(); ++i) {
      if (auto v = value(accounts[i])) Sample(out, name, labels[i], *v);
    }
  };
  using Opt = std::optional<double>;
  // Spend and limit are only shown for synced accounts, so a never-synced account is absent rather
  // than 0.
  perAccount("quotarium_account_spend_usd", "Spend of the account this month, in USD.",
             [](const Account& a) { return a.synced ? Opt(a.spend) : Opt(); });
  perAccount("quotarium_account_limit_usd", "Monthly spend limit of the account, in USD.",
             [](const Account& a) { return a.synced ? Opt(a.limit) : Opt(); });
  // The ratio needs a positive limit: spend 25 of limit 100 gives 0.25, and a zero limit gives no
  // sample rather than an infinity.
  perAccount("quotarium_account_usage_ratio", "Spend as a share of the limit (0-1).",
             [](const Account& a) { return a.synced && a.limit > 0 ? Opt(a.spend / a.limit) : Opt(); });
  perAccount("quotarium_account_enabled", "Whether the account is synced (1) or disabled (0).",
             [](const Account& a) { return Opt(a.enabled ? 1 : 0); });
  // A timestamp of zero or less gets no sample.
  perAccount("quotarium_account_last_sync_timestamp_seconds", "When the account was last synced successfully.",
             [](const Account& a) { return a.synced && a.lastSyncSeconds > 0 ? Opt(a.lastSyncSeconds) : Opt(); });
  perAccount("quotarium_account_last_sync_success", "Whether the account's last sync succeeded.",
             [](const Account& a) { return Opt(a.lastSyncSuccess ? 1 : 0); });
  // The projection family is written only when some account has a projection, so without any there
  // is no empty family.
  if (std::any_of(accounts.begin(), accounts.end(), [](const Account& a) { return a.projectedSpend.has_value(); })) {
    perAccount("quotarium_account_projected_spend_usd", "Projected spend at the end of the month, in USD.",
               [](const Account& a) { return a.synced ? a.projectedSpend : Opt(); });
  }

  // The lock covers only the counters; the account part above reads nothing shared.
  std::lock_guard lock(mu_);
  Header(out, "quotarium_sync_runs_total", "counter", "Sync runs by trigger and result.");
  for (const auto& [key, n] : syncRuns_) {
    Sample(out, "quotarium_sync_runs_total", Label("trigger", key.first) + "," + Label("result", key.second),
           static_cast<double>(n));
  }
  Header(out, "quotarium_sync_run_duration_seconds", "histogram", "Duration of the sync runs that ran.");
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    Sample(out, "quotarium_sync_run_duration_seconds_bucket", Label("le", Number(kBuckets[i])),
           static_cast<double>(durationBuckets_[i]));
  }
  // The +Inf bucket equals the count, since every recorded run falls in it.
  Sample(out, "quotarium_sync_run_duration_seconds_bucket", Label("le", "+Inf"), static_cast<double>(durationCount_));
  Sample(out, "quotarium_sync_run_duration_seconds_sum", "", durationSum_);
  Sample(out, "quotarium_sync_run_duration_seconds_count", "", static_cast<double>(durationCount_));
  auto labeled = [&](std::string_view name, std::string_view help, std::string_view key,
                     const std::map<std::string, uint64_t>& values) {
    Header(out, name, "counter", help);
    for (const auto& [k, n] : values) Sample(out, name, Label(key, k), static_cast<double>(n));
  };
  labeled("quotarium_provider_requests_total", "HTTP requests to the provider by result.", "result", provider_);
  labeled("quotarium_http_requests_total", "HTTP requests served by status class.", "code", http_);
  Header(out, "quotarium_alerts_fired_total", "counter", "Alert thresholds crossed and recorded.");
  Sample(out, "quotarium_alerts_fired_total", "", static_cast<double>(alertsFired_));
  labeled("quotarium_alert_deliveries_total", "Alert delivery attempts by result.", "result", deliveries_);
  Header(out, "quotarium_build_info", "gauge", "The running build.");
  // Constant 1; the version is carried in the label.
  Sample(out, "quotarium_build_info", Label("version", version), 1);
  return out;
}

}  // namespace quotarium::metrics
