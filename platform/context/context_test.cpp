/*
 * Tests of the context package. They check that cancellation passes through value nodes to
 * children, that cancel and callbacks run once, and that deadlines end with their own error. They
 * also check that a blocked deadline callback does not hold up later deadlines, that sleepers on
 * other threads wake, and that unregistering waits for a callback already running. Timing checks
 * use wide margins so that slow machines still pass.
 */
#include "platform/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndRunsCallbacksOnce) {
  static const int calls_key = 0;
  auto [parent, cancel] = WithCancel(Background());
  // The child hangs below a value node, so the parent's end has to pass through a node that cannot
  // end by itself.
  auto [child, child_cancel] = WithCancel(WithValue(parent, &calls_key, nullptr));
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Err());
  cancel();
  // A second cancel does nothing, so the callback count stays at 1.
  cancel();
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_TRUE(errors::Is(parent.Err(), Canceled()));
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.SleepFor(5s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // A deadline already in the past ends the context inside WithDeadline, without the timer thread.
  auto [expired, c2] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(errors::Is(expired.Err(), DeadlineExceeded()));
}

TEST(Context, ASlowCallbackDoesNotDelayOtherDeadlines) {
  // The first deadline's callback blocks for a second (as a SQL cancel to an
  // unreachable server would); the second deadline still ends on time.
  auto [slow, c1] = WithTimeout(Background(), 20ms);
  std::atomic<bool> release = false;
  auto reg = slow.OnDone([&] {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(10ms);
  });
  // By now the slow deadline has fired and its callback is blocking a canceller thread, before the
  // second deadline exists.
  std::this_thread::sleep_for(40ms);
  auto [fast, c2] = WithTimeout(Background(), 30ms);
  auto start = Clock::now();
  EXPECT_TRUE(fast.SleepFor(5s));
  EXPECT_LT(Clock::now() - start, 500ms);
  // Lets the slow callback return soon, so that destroying reg does not wait up to a second.
  release = true;
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.SleepFor(10s));
  t.join();
  // Background never ends, so SleepFor runs its full time and returns false.
  EXPECT_FALSE(Background().SleepFor(1ms));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, UnregisteringWaitsForARunningCallback) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    auto resource = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered = false;
    auto reg = ctx.OnDone([&, r = resource.get()] {
      entered = true;
      std::this_thread::sleep_for(2ms);
      r->store(1);  // must not touch freed memory
    });
    std::thread t([c = cancel] { c(); });
    while (!entered) std::this_thread::yield();
    reg.Reset();  // returns only after the callback is done
    EXPECT_EQ(resource->load(), 1);
    resource.reset();
    t.join();
  }
}

TEST(Context, ValuesAreFoundInAncestors) {
  static const int key = 0;
  Context ctx = WithValue(Background(), &key, std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(ctx);
  auto v = std::static_pointer_cast<const int>(child.Value(&key));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 7);
  EXPECT_EQ(Background().Value(&key), nullptr);
}

}  // namespace
}  // namespace platform::context
