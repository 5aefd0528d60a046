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

std::string PeriodStart(const platform::chrono::Time& t) {
  auto c = t.Fields();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-01", c.year, c.month);
  return buf;
}

}  // namespace quotarium::domain
