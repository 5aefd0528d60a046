/*
 * Tests the retry loop through a logger whose lines land in memory, checking call counts, returned
 * errors and the logged records. It also checks the backoff arithmetic directly.
 */
#include "sdk/zarnretry/retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sdk/zarnlogger/capture.hpp"

namespace zarnretry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace errors = platform::errors;

// A logger writing to an in-memory sink, plus a call counter that the operations bump.
struct Harness {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<const zarnlogger::Logger> log =
      std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  int calls = 0;
};

TEST(Retry, SuccessFirstTimeCallsOnceAndLogsNothing) {
  Harness h;
  Error err = Do(platform::context::Background(),
                 [&] {
                   ++h.calls;
                   return Error();
                 },
                 {WithLogger(h.log)});
  EXPECT_FALSE(err);
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.sink->Lines().empty());
}

TEST(Retry, ExhaustionLogsEachAttemptAndWrapsTheLastError) {
  Harness h;
  Error err = Do(platform::context::Background(), [&] { return errors::New("boom " + std::to_string(++h.calls)); },
                 {WithMaxAttempts(3), WithExponentialBackoff(1ms, 2.0, 30ms), WithLogger(h.log)});
  EXPECT_EQ(h.calls, 3);
  EXPECT_EQ(err.Message(), "retry exhausted after 3 attempts: boom 3");
  const auto* re = errors::As<RetryError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Attempts, 3);
  EXPECT_EQ(re->LastErr.Message(), "boom 3");
  EXPECT_THAT(h.sink->Messages(), ElementsAre("retry attempt", "retry attempt", "retry exhausted"));
  auto recs = h.sink->Records();
  EXPECT_EQ(recs[0]["attempt"], 1);
  EXPECT_EQ(recs[0]["error"], "boom 1");
  EXPECT_TRUE(recs[0]["next_delay"].is_number_integer());
  EXPECT_EQ(recs[1]["attempt"], 2);
  EXPECT_EQ(recs[2]["attempts"], 3);
  EXPECT_EQ(recs[2]["error"], "boom 3");
}

TEST(Retry, StopRequestsAndRefusedErrorsEndAtOnceEvenOnTheLastAttempt) {
  Harness h;
  Error inner = errors::New("fatal");
  Error err = Do(platform::context::Background(),
                 [&] {
                   ++h.calls;
                   // The stop request is found beneath an outer wrap, and Do returns the inner
                   // error itself, dropping the wrap.
                   return errors::Wrap("op", NoRetry(inner));
                 },
                 {WithLogger(h.log)});
  EXPECT_EQ(err, inner);
  EXPECT_EQ(h.calls, 1);

  Error refused = errors::New("refused");
  h.calls = 0;
  err = Do(platform::context::Background(),
           [&] {
             ++h.calls;
             return refused;
           },
           {WithMaxAttempts(1), WithRetryIf([](const Error&) { return false; }), WithLogger(h.log)});
  EXPECT_EQ(err, refused);
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.sink->Lines().empty());

  h.calls = 0;
  EXPECT_FALSE(Do(platform::context::Background(),
                  [&] {
                    ++h.calls;
                    return refused;
                  },
                  {WithMaxAttempts(0)}));
  EXPECT_EQ(h.calls, 0);
}

TEST(Retry, CancellationDuringAPauseEndsTheWait) {
  auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = Do(ctx,
                 [&] {
                   ++calls;
                   return errors::New("x");
                 },
                 {WithExponentialBackoff(10s, 2.0, 30s)});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "retrier.Do: context canceled");
  // The wrapped error still matches the cancellation error.
  EXPECT_TRUE(errors::Is(err, platform::context::Canceled()));

  // An ended context still gets its one attempt.
  calls = 0;
  EXPECT_FALSE(Do(ctx, [&] {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 1);
}

TEST(Backoff, NominalPausesAreCappedAndJitterStaysWithinAQuarter) {
  exponentialBackoff defaults(1s, 2.0, 30s);
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 30s};
  // Doubling from 1 s gives 1, 2, 4, 8 and 16 s, then 32 s, which is capped to 30 s.
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(defaults.nominal(n), want[n - 1]) << n;
  EXPECT_EQ(exponentialBackoff(40s, 2.0, 30s).nominal(1), 30s);
  exponentialBackoff provider(2s, 2.0, 30s);
  EXPECT_EQ(provider.nominal(2), 4s);
  // 2 s with ±25 % jitter must land in [1.5 s, 2.5 s] on each of 200 draws.
  for (int i = 0; i < 200; ++i) {
    Duration d = provider.delay(1);
    ASSERT_GE(d, 1500ms);
    ASSERT_LE(d, 2500ms);
  }
  // 3 * 25 / 100 is 0, so the nominal pause comes back unchanged.
  EXPECT_EQ(exponentialBackoff(3ns, 2.0, 30s).delay(1), 3ns);  // too small for jitter
}

}  // namespace
}  // namespace zarnretry
