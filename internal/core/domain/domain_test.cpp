#include "internal/core/domain/domain.hpp"

#include <gtest/gtest.h>

namespace quotarium::domain {
namespace {

TEST(SuspendedError, MessageAndDiscoveryThroughWrapping) {
  EXPECT_EQ(NewSuspendedError("acme-7").Message(), "account acme-7 is suspended");
  EXPECT_EQ(NewSuspendedError("").Message(), "account  is suspended");
  auto wrapped = platform::errors::Wrap("zarnretry.Do", platform::errors::Wrap("c.httpGet", NewSuspendedError("acme")));
  const auto* s = platform::errors::As<SuspendedError>(wrapped);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AccountID, "acme");
  EXPECT_EQ(platform::errors::As<SuspendedError>(platform::errors::New("account acme is suspended")), nullptr);
}

TEST(Profile, StartsEmpty) {
  Profile p;
  EXPECT_TRUE(p.ID.IsNil());
  EXPECT_TRUE(p.LastSync.IsZero());
  EXPECT_FALSE(p.Enabled);
  EXPECT_EQ(p.MonthlySpendUSD, 0);
}

TEST(Alerts, ThresholdsCrossedAtTheirBoundary) {
  struct Case {
    double spend, limit;
    std::vector<double> want;
  };
  const std::vector<double> set = {100, 50, 80, 80};
  for (const auto& c : std::vector<Case>{{80.0, 100, {50, 80}},
                                         {79.99, 100, {50}},
                                         {417, 500, {50, 80}},
                                         {500, 500, {50, 80, 100}},
                                         {0.3, 0.6, {50}},  // 0.3 * 100 and 50 * 0.6 differ in doubles
                                         {1e9, 0, {}},
                                         {10, -5, {}},
                                         {49.99, 100, {}}}) {
    EXPECT_EQ(CrossedThresholds(c.spend, c.limit, set), c.want) << c.spend << " of " << c.limit;
  }
  EXPECT_EQ(CrossedThresholds(834, 1000, {83.4}), std::vector<double>{83.4});
}

TEST(Alerts, PeriodIsTheCalendarMonthOfTheZone) {
  auto at = [](const char* text) { return *platform::chrono::ParseRFC3339(text); };
  auto tokyo = *platform::chrono::Location::Load("Asia/Tokyo");
  auto ny = *platform::chrono::Location::Load("America/New_York");
  EXPECT_EQ(PeriodStart(at("2026-12-31T23:59:59Z")), "2026-12-01");
  EXPECT_EQ(PeriodStart(at("2026-12-31T15:00:00Z").In(tokyo)), "2027-01-01");  // already January there
  EXPECT_EQ(PeriodStart(at("2027-01-01T03:00:00Z").In(ny)), "2026-12-01");     // still December there
}

// Samples every `step` from `from` for `count` steps, spend growing by `perStep`.
std::vector<SpendSample> Series(const char* from, std::chrono::minutes step, int count, double spend, double perStep,
                                double limit) {
  auto t = *platform::chrono::ParseRFC3339(from);
  std::vector<SpendSample> out;
  for (int i = 0; i < count; ++i) out.push_back({zarntypes::Time(t.Add(step * i)), spend + perStep * i, limit});
  return out;
}

TEST(History, Projections) {
  using namespace std::chrono_literals;
  auto at = [](const char* text, const char* zone = "UTC") {
    return platform::chrono::ParseRFC3339(text)->In(*platform::chrono::Location::Load(zone));
  };
  auto rfc = [](const zarntypes::Time& t) {
    return t.IsZero() ? std::string("null") : t.ToTime().UTC().Format("%FT%TZ");
  };

  // A steady $1 an hour from the 10th: $100 by the 14th 04:00, on track for $100 + 24 x 17.83 days.
  auto steady = Series("2026-12-10T00:00:00Z", 60min, 101, 0, 1, 500);
  auto p = Project(steady, at("2026-12-14T04:00:00Z"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->PeriodStart, "2026-12-01");
  EXPECT_EQ(p->PeriodEnd, "2027-01-01");
  EXPECT_NEAR(p->MonthEndSpendUSD, 100 + 428, 1e-6);          // 428 hours left
  EXPECT_EQ(rfc(p->LimitReachedAt), "2026-12-30T20:00:00Z");  // 400 more hours

  // The 1st of the month: last month's samples do not count, too few of this one's.
  auto across = Series("2026-11-30T12:00:00Z", 60min, 14, 50, 1, 100);
  EXPECT_FALSE(Project(across, at("2026-12-01T01:30:00Z")).has_value());
  // 31 Dec to 1 Jan: December's series is no help on New Year's morning.
  auto year = Series("2026-12-31T00:00:00Z", 60min, 30, 10, 1, 100);
  EXPECT_FALSE(Project(year, at("2027-01-01T05:00:00Z")).has_value());
  auto jan = Project(year, at("2027-01-01T05:30:00Z").Add(1h));  // 06:30: samples from 00:00 to 05:00 only
  EXPECT_FALSE(jan.has_value());

  // A DST change in Berlin (29 March 2026, 02:00 -> 03:00): elapsed time, not clock time.
  auto dst = Series("2026-03-28T00:00:00Z", 60min, 48, 0, 2, 1000);  // $2 an hour
  auto d = Project(dst, at("2026-03-29T23:00:00Z", "Europe/Berlin"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->PeriodStart, "2026-03-01");
  EXPECT_EQ(d->PeriodEnd, "2026-04-01");
  // From 23:00Z on the 29th to 22:00Z on the 31st (April begins at midnight in Berlin, UTC+2) is 47 hours.
  EXPECT_NEAR(d->MonthEndSpendUSD, 94 + 2 * 47, 1e-6);

  // A zero limit: no projection.
  EXPECT_FALSE(Project(Series("2026-12-10T00:00:00Z", 60min, 20, 0, 1, 0), at("2026-12-11T00:00:00Z")).has_value());

  // A falling spend starts the series again: six hours are needed from the fall.
  auto fall = Series("2026-12-10T00:00:00Z", 60min, 20, 50, 1, 100);
  auto after = Series("2026-12-10T20:00:00Z", 60min, 5, 2, 1, 100);
  fall.insert(fall.end(), after.begin(), after.end());
  EXPECT_FALSE(Project(fall, at("2026-12-11T00:30:00Z")).has_value());
  auto more = Series("2026-12-11T01:00:00Z", 60min, 3, 7, 1, 100);
  fall.insert(fall.end(), more.begin(), more.end());
  auto f = Project(fall, at("2026-12-11T03:00:00Z"));
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->MonthEndSpendUSD, 9 + 1 * (20 * 24 + 21), 1e-6);  // $1 an hour from $9, 501 hours left

  // Already over: the moment of the first sample at or above the limit.
  auto over = Series("2026-12-10T00:00:00Z", 60min, 12, 95, 1, 100);
  auto o = Project(over, at("2026-12-10T11:00:00Z"));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(rfc(o->LimitReachedAt), "2026-12-10T05:00:00Z");

  // A limit the rate reaches only after the period: null.
  auto slow = Series("2026-12-20T00:00:00Z", 60min, 10, 0, 0.01, 1000);
  auto sl = Project(slow, at("2026-12-20T09:00:00Z"));
  ASSERT_TRUE(sl.has_value());
  EXPECT_TRUE(sl->LimitReachedAt.IsZero());
}

TEST(History, ThinningKeepsTheNewest) {
  auto s = Series("2026-12-01T00:00:00Z", std::chrono::minutes(60), 1000, 0, 1, 10);
  auto thin = Thin(s, 500);
  ASSERT_EQ(thin.size(), 500u);
  EXPECT_EQ(thin.front().SpendUSD, 0);
  EXPECT_EQ(thin.back().SpendUSD, 999);
  for (size_t i = 1; i < thin.size(); ++i) EXPECT_LT(thin[i - 1].SpendUSD, thin[i].SpendUSD);
  EXPECT_EQ(Thin(s, 2000).size(), 1000u);
}

}  // namespace
}  // namespace quotarium::domain
