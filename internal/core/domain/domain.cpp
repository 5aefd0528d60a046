#include "internal/core/domain/domain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quotarium::domain {

std::vector<double> CrossedThresholds(double spend, double limit, std::vector<double> thresholds) {
  std::vector<double> out;
  if (!(limit > 0)) return out;
  // Figures and thresholds are decimals that doubles hold only nearly (83.4
  // is a little more than 83.4): a relative slack far below a cent keeps a
  // spend exactly at a threshold from missing it.
  const double reached = spend * 100;
  for (double t : thresholds) {
    double at = t * limit;
    if (reached >= at - std::abs(at) * 1e-12) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

using namespace std::chrono_literals;

std::string Day(const platform::chrono::Time& t) {
  auto c = t.Fields();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

}  // namespace

Month MonthOf(const platform::chrono::Time& t) {
  auto c = t.Fields();
  return {platform::chrono::Date(c.year, c.month, 1, 0, 0, 0, 0, t.LocPtr()),
          platform::chrono::Date(c.year, c.month + 1, 1, 0, 0, 0, 0, t.LocPtr())};
}

std::string PeriodStart(const platform::chrono::Time& t) { return Day(MonthOf(t).start); }

}  // namespace quotarium::domain

namespace quotarium::domain {

std::optional<Projection> Project(const std::vector<SpendSample>& samples, const platform::chrono::Time& now) {
  const auto [start, end] = MonthOf(now);
  // This period's samples up to now; a fall starts the series again.
  size_t first = samples.size(), last = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& t = samples[i].At.ToTime();
    if (t.Before(start) || t.After(now)) continue;
    if (first == samples.size() || samples[i].SpendUSD < samples[last].SpendUSD) first = i;
    last = i;
  }
  if (first == samples.size()) return std::nullopt;
  const SpendSample& current = samples[last];
  if (!(current.LimitUSD > 0)) return std::nullopt;
  if (current.At.ToTime().Sub(samples[first].At.ToTime()) < 6h) return std::nullopt;

  // The rate over the last 7 days of the series: elapsed time, not calendar days.
  size_t from = first;
  while (from < last && samples[from].At.ToTime().Before(now.Add(-7 * 24h))) ++from;
  auto elapsed = std::chrono::duration<double>(current.At.ToTime().Sub(samples[from].At.ToTime())).count();
  double rate = elapsed > 0 ? (current.SpendUSD - samples[from].SpendUSD) / elapsed : 0;  // USD per second
  double left = std::chrono::duration<double>(end.Sub(now)).count();

  Projection p{.PeriodStart = Day(start),
               .PeriodEnd = Day(end),
               .MonthEndSpendUSD = current.SpendUSD + rate * std::max(left, 0.0)};
  if (current.SpendUSD >= current.LimitUSD) {
    for (size_t i = first; i <= last; ++i) {
      if (samples[i].SpendUSD >= samples[i].LimitUSD) {
        p.LimitReachedAt = samples[i].At;
        break;
      }
    }
  } else if (rate > 0) {
    auto at = now.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>((current.LimitUSD - current.SpendUSD) / rate)));
    if (at.Before(end)) p.LimitReachedAt = zarntypes::Time(at);
  }
  return p;
}

std::vector<SpendSample> Thin(std::vector<SpendSample> samples, size_t max) {
  if (samples.size() <= max || max == 0) return samples;
  std::vector<SpendSample> out;
  out.reserve(max);
  // Evenly spaced indexes from the oldest to the newest, both included.
  for (size_t k = 0; k < max; ++k) {
    size_t i = max == 1 ? samples.size() - 1 : k * (samples.size() - 1) / (max - 1);
    out.push_back(std::move(samples[i]));
  }
  return out;
}

}  // namespace quotarium::domain
