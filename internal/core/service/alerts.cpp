// Spend alerts: the crossings a sync records, and their delivery.
#include <algorithm>

#include "internal/core/service/service.hpp"

namespace quotarium::service {

namespace errors = platform::errors;
using namespace std::chrono_literals;

namespace {

// How long a claimed event stays out of other deliverers' reach: longer than
// an attempt (10 s) can take.
constexpr platform::chrono::Duration kLease = 60s;
// Upper bound on the doubled retry pause; a longer Retry-After can still exceed it.
constexpr platform::chrono::Duration kMaxBackoff = 1h;
// Number of bytes of a refused answer's body quoted in the stored error.
constexpr size_t kQuotedAnswer = 200;

// Status 0 means no answer arrived; timeouts, rate limits and server errors are retried, and any
// other refusal is final.
bool Retryable(int status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

// Turns a send outcome into the stored error text: the transport error when no answer came, else
// the status and at most 200 bytes of body, e.g. status 500 with a 300-byte body gives "HTTP 500:
// " plus about 200 bytes and "...".
std::string Describe(const AlertSender::Outcome& o) {
  if (o.status == 0) return o.err.Message();
  std::string body = o.body.substr(0, kQuotedAnswer);
  while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80)
    body.pop_back();  // whole characters
  // The ellipsis marks any cut, including bytes dropped by the loop above.
  if (body.size() < o.body.size()) body += "...";
  return "HTTP " + std::to_string(o.status) + (body.empty() ? "" : ": " + body);
}

}  // namespace

// Without an alert store only the profile's figures are written, with an empty sync error.
// Otherwise the figures, this month's bounds in the configured zone (UTC if none) and the crossed
// thresholds go to StoreFigures in one call, which returns only the events it recorded.
Error Service::storeFigures(const Context& ctx, const domain::Profile& profile, const domain::QuotaData& q) const {
  zarntypes::Time now = zarntypes::Time::Now();
  if (!options.store) {
    return errors::Wrap("svc.repo.UpdateQuota", repo->UpdateQuota(ctx, profile.Name, q.MonthlySpendUSD,
                                                                  q.MonthlyLimitUSD, q.UsagePercent, now, ""));
  }
  AlertPlan plan;
  platform::chrono::Time local = now.In(options.zone ? options.zone : platform::chrono::Location::UTC());
  plan.PeriodStart = domain::PeriodStart(local);
  const auto [monthStart, monthEnd] = domain::MonthOf(local);
  plan.MonthStart = zarntypes::Time(monthStart);
  plan.MonthEnd = zarntypes::Time(monthEnd);
  // Disabled profiles record figures but cross nothing; a profile's own thresholds replace the
  // configured defaults.
  if (profile.Enabled) {
    plan.Crossed = domain::CrossedThresholds(q.MonthlySpendUSD, q.MonthlyLimitUSD,
                                             profile.AlertThresholds.value_or(options.thresholds));
  }
  for (size_t i = 0; i < plan.Crossed.size(); ++i) plan.IDs.push_back(zarntypes::NewUUID());
  // With no sender, events are only recorded and never queued for delivery.
  plan.FirstState = options.sender ? "pending" : "recorded";
  auto fired = options.store->StoreFigures(ctx, profile.Name, q, now, plan);
  if (!fired) return errors::Wrap("svc.alerts.StoreFigures", fired.error());
  bool pending = false;
  // The store drops repeats within a period, so metrics and logs here count each crossing once.
  for (const auto& e : *fired) {
    if (options.metrics) options.metrics->AlertFired();
    log->Info("alert fired", {"profile", e.Profile, "threshold_percent", e.ThresholdPercent, "usage_percent",
                              e.UsagePercent, "period_start", e.PeriodStart});
    pending = pending || e.State == "pending";
  }
  // Wakes the deliverer only when an event awaits delivery.
  if (pending && options.wake) options.wake();
  return {};
}

std::expected<std::vector<domain::AlertEvent>, Error> Service::ListAlerts(const Context& ctx,
                                                                          const std::string& profile) const {
  if (!options.store) return std::vector<domain::AlertEvent>();
  auto list = options.store->ListAlerts(ctx, profile, 200);
  if (!list) return std::unexpected(errors::Wrap("svc.alerts.ListAlerts", list.error()));
  return list;
}

Error Service::SetAlertThresholds(const Context& ctx, const std::string& name,
                                  std::optional<std::vector<double>> thresholds) const {
  if (!options.store) return errors::New("alerts are not available");
  // Sorted and deduplicated before storing, e.g. {80, 50, 80} becomes {50, 80}; nullopt passes
  // through and clears the profile's own list.
  if (thresholds) {
    std::sort(thresholds->begin(), thresholds->end());
    thresholds->erase(std::unique(thresholds->begin(), thresholds->end()), thresholds->end());
  }
  return errors::Wrap("svc.alerts.SetAlertThresholds", options.store->SetAlertThresholds(ctx, name, thresholds));
}

std::expected<zarntypes::Time, Error> Service::NextAlertDue(const Context& ctx) const {
  // A zero time means nothing is due.
  if (!options.store) return zarntypes::Time();
  auto next = options.store->NextAlertDue(ctx);
  if (!next) return std::unexpected(errors::Wrap("svc.alerts.NextAlertDue", next.error()));
  return next;
}

// Claims at most one due event, sends it and records the outcome. Returns false when AlertsSent is
// false or nothing is due, so a caller can loop until false.
std::expected<bool, Error> Service::DeliverNextAlert(const Context& ctx) const {
  if (!AlertsSent()) return false;
  zarntypes::Time now = zarntypes::Time::Now();
  // The lease keeps other deliverers off this event while the send runs; if FinishAlert is never
  // reached, the event becomes claimable again once the lease ends.
  auto claimed = options.store->ClaimDueAlert(ctx, now, kLease);
  if (!claimed) return std::unexpected(errors::Wrap("svc.alerts.ClaimDueAlert", claimed.error()));
  if (!*claimed) return false;
  const domain::AlertEvent& e = **claimed;

  AlertSender::Outcome out = options.sender->Send(ctx, &e);
  std::string state = "delivered", lastError;
  zarntypes::Time next;
  if (options.metrics) {
    options.metrics->AlertDelivery(out.status >= 200 && out.status < 300 ? "delivered"
                                   : out.status == 0                     ? "no_answer"
                                                                         : "refused");
  }
  if (out.status >= 200 && out.status < 300) {
    log->Info("alert delivered",
              {"profile", e.Profile, "threshold_percent", e.ThresholdPercent, "attempts", e.Attempts});
  } else {
    lastError = Describe(out);
    // Attempts already counts this claim, so maxAttempts bounds the total number of sends.
    bool retry = Retryable(out.status) && e.Attempts < options.maxAttempts;
    state = retry ? "pending" : "failed";
    if (retry) {
      // Doubling from the minimum, capped at an hour; a Retry-After that asks for longer wins.
      platform::chrono::Duration pause = options.retryMin;
      // E.g. with a 30 s minimum, attempt 1 waits 30 s, attempt 2 waits 60 s and attempt 3 waits
      // 120 s. Doubling stops once the pause reaches an hour, and min trims it to exactly one
      // hour.
      for (int64_t i = 1; i < e.Attempts && pause < kMaxBackoff; ++i) pause *= 2;
      pause = std::max(std::min(pause, kMaxBackoff), out.retryAfter);
      next = zarntypes::Time(zarntypes::Time::Now().Add(pause));
    }
    log->Warn("alert delivery failed",
              {"profile", e.Profile, "attempts", e.Attempts, "error", lastError, "retry", retry});
  }
  // The outcome is stored even when the caller's context has ended meanwhile.
  if (Error err = options.store->FinishAlert(platform::context::Background(), e.ID, state, next, lastError)) {
    return std::unexpected(errors::Wrap("svc.alerts.FinishAlert", err));
  }
  return true;
}

std::expected<int, Error> Service::SendTestAlert(const Context& ctx) const {
  if (!options.sender) return std::unexpected(errors::New("no webhook URL is configured"));
  // A null event asks the sender for a test message; any HTTP status, even a refusal, is returned
  // as a value, and only a missing answer is an error.
  AlertSender::Outcome out = options.sender->Send(ctx, nullptr);
  if (out.status == 0) return std::unexpected(out.err);
  return out.status;
}

}  // namespace quotarium::service
