/*
 * Checks message joining and payload lookup through wraps, sentinel identity, success passing
 * through Wrap, and the escapes Quote writes.
 */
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
  // Equal text is not enough: a new error is a different node from the sentinel.
  EXPECT_FALSE(Is(New("sentinel"), sentinel));
  EXPECT_FALSE(Wrap("a", Error()));
  EXPECT_EQ(Error().Message(), "");
}

TEST(Errors, QuoteEscapesWhatCannotBeShown) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain héé", R"("plain héé")"},         {"a\"b\\c\n\t", R"("a\"b\\c\n\t")"},
      {"\x01\x7f", R"("\x01\x7f")"},           {"nb\u00a0sp nel\u0085", R"("nb\u00a0sp nel\u0085")"},
      {"bad \xff\xc3(", R"("bad \xff\xc3(")"}, {"zw\u200b \U000f0000", R"("zw\u200b \U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::errors
