// Spend history: samples over time and where this month is heading.
#include <map>

#include "internal/core/service/service.hpp"

namespace quotarium::service {

namespace errors = platform::errors;
using namespace std::chrono_literals;

namespace {
// Largest number of points returned per profile after thinning.
constexpr size_t kMaxPoints = 500;
}  // namespace

// Names come from the one profile asked for or from all, in repository order; without a store each
// history has no points or projection. Otherwise a single sample query starts at the earlier of
// the window start and this month's start in the zone, so the projection sees the whole month even
// when days is short, e.g. 3 days asked on the 20th reads from the 1st.
std::expected<std::vector<Service::History>, Error> Service::GetHistory(const Context& ctx, int days,
                                                                        const std::string& profile,
                                                                        const platform::chrono::Time& now) const {
  std::vector<domain::Profile> profiles;
  if (!profile.empty()) {
    auto p = repo->GetByName(ctx, profile);
    if (!p) return std::unexpected(errors::Wrap("svc.repo.GetByName", p.error()));
    profiles.push_back(std::move(*p));
  } else {
    auto all = repo->GetAll(ctx);
    if (!all) return std::unexpected(errors::Wrap("svc.repo.GetAll", all.error()));
    profiles = std::move(*all);
  }
  std::vector<History> out;
  out.reserve(profiles.size());
  // Moves the name out; profiles isn't read after this loop.
  for (auto& p : profiles) out.push_back(History{std::move(p.Name), {}, std::nullopt});
  if (!options.store) return out;

  // Enough samples for the points asked for and for this month's projection.
  platform::chrono::Time local = now.In(options.zone ? options.zone : platform::chrono::Location::UTC());
  const platform::chrono::Time monthStart = domain::MonthOf(local).start;
  platform::chrono::Time from = now.Add(-std::chrono::hours(24) * days);
  platform::chrono::Time since = from.Before(monthStart) ? from : monthStart;
  auto samples = options.store->ListSamples(ctx, zarntypes::Time(since), profile);
  if (!samples) return std::unexpected(errors::Wrap("svc.history.ListSamples", samples.error()));

  // Pointers into samples stay valid because samples isn't changed while byName is in use.
  std::map<std::string, std::vector<domain::SpendSample>*> byName;
  for (auto& s : *samples) byName[s.Name] = &s.Samples;
  for (auto& h : out) {
    auto it = byName.find(h.Name);
    // Profiles with no samples keep empty points and no projection.
    if (it == byName.end()) continue;
    const auto& all = *it->second;
    // The projection uses every fetched sample, while points keep only those inside the asked
    // window.
    h.Projection = domain::Project(all, local);
    std::vector<domain::SpendSample> points;
    for (const auto& s : all) {
      if (!s.At.ToTime().Before(from)) points.push_back(s);
    }
    h.Points = domain::Thin(std::move(points), kMaxPoints);
  }
  return out;
}

std::expected<int64_t, Error> Service::PruneHistory(const Context& ctx, const platform::chrono::Time& now) const {
  if (!options.store) return 0;
  auto before = zarntypes::Time(now.Add(-std::chrono::hours(24) * options.retentionDays));
  auto pruned = options.store->PruneSamples(ctx, before);
  if (!pruned) return std::unexpected(errors::Wrap("svc.history.PruneSamples", pruned.error()));
  // Sync run records are kept a week: enough to see who ran what lately.
  if (options.ops) {
    if (auto runs = options.ops->PruneSyncRuns(ctx, zarntypes::Time(now.Add(-std::chrono::hours(24 * 7)))); !runs) {
      return std::unexpected(errors::Wrap("svc.ops.PruneSyncRuns", runs.error()));
    }
  }
  return pruned;
}

}  // namespace quotarium::service
