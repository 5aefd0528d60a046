/*
 * Tests fiber::Wait and ForEach by running the same bodies on a plain thread and inside fibers
 * spawned on an io_context driven by ioc.run(). Pipes give file descriptors whose readiness the
 * test controls by writing one byte. Time bounds set far apart, a 10 s deadline checked against 5
 * s, tell a wake or readiness apart from a timeout.
 */
#include "platform/fiber/fiber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "platform/fiber/loop.hpp"

namespace platform::fiber {
namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe for one test: writing to fds[1] makes fds[0] readable, and the
// destructor closes both.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// The same waits work on a plain thread and inside a fiber.
void WaitsEverywhere(const std::function<void(std::function<void()>)>& runner) {
  Pipe pipe;
  bool readable = false, timedOut = false, woken = false;
  Waker waker;
  runner([&] {
    FdWait fd{.fd = pipe.fds[0]};
    // Nothing has been written yet, so this wait can only end at its 20 ms deadline, which leaves
    // ready at 0.
    Wait({&fd, 1}, Clock::now() + 20ms);
    timedOut = fd.ready == 0;
    EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
    Wait({&fd, 1}, Clock::time_point::max());
    readable = fd.ready == kRead;
    // Wakes from a second thread after 10 ms; the jthread joins when the lambda's scope ends.
    std::jthread other([&] {
      std::this_thread::sleep_for(10ms);
      waker.Wake();
    });
    auto started = Clock::now();
    Wait({}, Clock::now() + 10s, &waker);
    // A return well under the 10 s deadline can only come from the wake.
    woken = Clock::now() - started < 5s;
  });
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(readable);
  EXPECT_TRUE(woken);
}

TEST(Fiber, WaitsOnAThreadAndInAFiber) {
  WaitsEverywhere([](std::function<void()> f) {
    EXPECT_FALSE(InFiber());
    f();
  });
  WaitsEverywhere([](std::function<void()> f) {
    boost::asio::io_context ioc;
    Spawn(ioc, [&] {
      EXPECT_TRUE(InFiber());
      f();
    });
    ioc.run();
  });
}

TEST(Fiber, AWakeWithNoOneWaitingIsKept) {
  Waker waker;
  waker.Wake();
  auto started = Clock::now();
  Wait({}, Clock::now() + 10s, &waker);
  EXPECT_LT(Clock::now() - started, 5s);
}

// A fiber waiting a long time leaves its loop free for the others.
TEST(Fiber, AWaitingFiberDoesNotHoldItsLoop) {
  boost::asio::io_context ioc;
  Pipe pipe;
  std::vector<int> order;
  Spawn(ioc, [&] {
    FdWait fd{.fd = pipe.fds[0]};
    // Parks this fiber. Only the second fiber's write makes it ready, and that can happen only if
    // the loop keeps running while this one waits.
    Wait({&fd, 1}, Clock::now() + 10s);
    order.push_back(2);
  });
  Spawn(ioc, [&] {
    order.push_back(1);
    EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
  });
  auto started = Clock::now();
  ioc.run();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Fiber, ForEachRunsSideBySideWithinItsWidth) {
  for (bool inFiber : {false, true}) {
    int running = 0, most = 0;
    std::vector<int> seen(20, 0);
    // Each call waits 2 ms so the others start meanwhile. running and most need no atomics,
    // because in both cases all calls run on one loop thread.
    auto body = [&] {
      ForEach(seen.size(), 4, [&](size_t i) {
        most = std::max(most, ++running);
        Wait({}, Clock::now() + 2ms);
        --running;
        ++seen[i];
      });
    };
    if (inFiber) {
      boost::asio::io_context ioc;
      Spawn(ioc, body);
      ioc.run();
    } else {
      body();
    }
    EXPECT_EQ(most, 4) << inFiber;
    EXPECT_EQ(seen, std::vector<int>(20, 1)) << inFiber;
  }
  // Width 1: one after another on the caller, in order.
  std::vector<size_t> order;
  ForEach(3, 1, [&](size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  EXPECT_THROW(ForEach(3, 2,
                       [](size_t i) {
                         if (i == 1) throw std::runtime_error("x");
                       }),
               std::runtime_error);
}

}  // namespace
}  // namespace platform::fiber
