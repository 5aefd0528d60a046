// The service's counters and their Prometheus text exposition (format
// 0.0.4), written by hand: the format is a few lines of text.
//
//   metrics::Metrics m;
//   m.SyncRun("schedule", "success", 1.2);
//   std::string text = m.Render(accounts, "1.0");   // for GET /metrics
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quotarium::metrics {

// One account's gauges, read from the database at each scrape.
struct Account {
  std::string name;
  bool enabled = false;
  bool synced = false;  // false: never synced (only enabled and success 0 are exported)
  double spend = 0, limit = 0;
  double lastSyncSeconds = 0;  // Unix seconds of the last sync attempt's success
  bool lastSyncSuccess = false;
  std::optional<double> projectedSpend;
};

class Metrics {
 public:
  void SyncRun(std::string_view trigger, std::string_view result, double seconds);
  void ProviderRequest(std::string_view result);
  void HTTPRequest(int status);
  void AlertFired();
  void AlertDelivery(std::string_view result);
  std::string Render(const std::vector<Account>& accounts, std::string_view version) const;

  static constexpr std::array<double, 10> kBuckets = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 1800};

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> syncRuns_;
  std::array<uint64_t, kBuckets.size()> durationBuckets_{};
  uint64_t durationCount_ = 0;
  double durationSum_ = 0;
  std::map<std::string, uint64_t> provider_, http_, deliveries_;
  uint64_t alertsFired_ = 0;
};

// A label value with \, " and newline escaped.
std::string EscapeLabel(std::string_view v);

}  // namespace quotarium::metrics
