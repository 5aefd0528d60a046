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

}  // namespace
}  // namespace quotarium::domain
