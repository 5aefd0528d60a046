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

}  // namespace
}  // namespace quotarium::domain
