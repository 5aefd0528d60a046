#include "platform/errors/errors.hpp"

#include <gtest/gtest.h>

namespace platform::errors {
namespace {

struct Payload {
  std::string id;
  std::string Message() const { return "payload " + id; }
};

TEST(Errors, WrapChainsMessagesAndKeepsPayloadReachable) {
  Error inner = Of(Payload{"acme"});
  Error err = Wrap("outer", Wrap("middle", inner));
  EXPECT_EQ(err.Message(), "outer: middle: payload acme");
  const Payload* p = As<Payload>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->id, "acme");
  EXPECT_EQ(As<Payload>(New("plain")), nullptr);
}

TEST(Errors, SentinelsAndSuccess) {
  static const Error sentinel = New("sentinel");
  EXPECT_TRUE(Is(Wrap("a", sentinel), sentinel));
  EXPECT_FALSE(Is(New("sentinel"), sentinel));
  EXPECT_FALSE(Wrap("a", Error()));
  EXPECT_EQ(Error().Message(), "");
}

}  // namespace
}  // namespace platform::errors
