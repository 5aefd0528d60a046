/*
 * Tests run App end to end with test workers and a closer, checking its log records in order, and
 * test errGroup on its own. Harness connects a capturing logger to an App and wraps the cancel
 * function to record whether it ran after the last stop record. In the signal tests a thread sends
 * SIGTERM or SIGINT to the process after a delay, so Run is already blocked in Wait when the
 * signal arrives. The death tests run in child processes and tell a normal exit from
 * std::quick_exit by a static whose destructor ends the process with 9.
 */
#include "sdk/zarnapp/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/thread/thread.hpp"
#include "sdk/zarnlogger/capture.hpp"

namespace fakeserver {
// Blocks in Start until Stop; optionally fails at once or on Stop.
struct Server : zarnapp::Worker {
  platform::errors::Error start_error, stop_error;
  std::shared_ptr<std::vector<std::string>>* journal = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  platform::errors::Error Start(const platform::context::Context&) override {
    // A set start_error returns at once, so the group records it and Run goes straight to
    // shutdown; otherwise Start blocks until Stop sets the flag.
    if (start_error) return start_error;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
    return {};
  }
  platform::errors::Error Stop(const platform::context::Context&) override {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    // Start is released before the error is returned, so a failing Stop still lets the worker's
    // thread end.
    return stop_error;
  }
};
// Finishes its work for a while after Stop, writing into a record it does not own.
struct SlowServer : zarnapp::Worker {
  std::vector<int>* work = nullptr;
  std::atomic<bool> stopped = false;
  platform::errors::Error Start(const platform::context::Context&) override {
    while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      work->push_back(i);
    }
    return {};
  }
  platform::errors::Error Stop(const platform::context::Context&) override {
    stopped = true;
    return {};
  }
};
}  // namespace fakeserver

namespace pool {
struct closerAdapter : zarnapp::Closer {
  // Shared, because AddCloser by value stores a copy; the copy sets the same flag the test reads
  // through the original.
  std::shared_ptr<bool> closed = std::make_shared<bool>(false);
  platform::errors::Error Stop(const platform::context::Context&) override {
    *closed = true;
    return {};
  }
};
}  // namespace pool

namespace zarnapp {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct Harness {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<zarnlogger::Log> log =
      std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  // Declared after sink and log, which members are initialised before it, so New gets a logger
  // that already exists.
  App app = New(log);
  bool cancelled_after_stop = false;
  int cancel_calls = 0;

  void Run() {
    auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
    // Run calls cancel at the end of the graceful shutdown and again from its exit guard, so only
    // the first call is checked.
    app.Run(ctx, [&, c = cancel] {
      // The cancel operation comes after the last stop record.
      auto msgs = sink->Messages();
      // rfind with position 0 is a prefix test: the last record must be a "stopping ..." line,
      // here "stopping closer 'pool.closerAdapter'".
      if (cancel_calls++ == 0) cancelled_after_stop = !msgs.empty() && msgs.back().rfind("stopping", 0) == 0;
      c();
    });
  }
};

TEST(App, SigtermRunsTheWholeStopSequenceInOrder) {
  Harness h;
  auto server = std::make_shared<fakeserver::Server>();
  pool::closerAdapter closer;
  h.app.AddWorker(server);
  // No record is expected for this entry: Run and Stop skip it.
  h.app.AddWorker(std::shared_ptr<Worker>());  // absent: never started nor stopped
  h.app.AddCloser(closer);
  std::thread killer([] {
    std::this_thread::sleep_for(200ms);
    ::kill(::getpid(), SIGTERM);
  });
  h.Run();
  killer.join();
  EXPECT_THAT(h.sink->Messages(),
              ElementsAre("starting app", "shutting down", "stopping app", "stopping worker '*fakeserver.Server'",
                          "stopping closer 'pool.closerAdapter'", "app shutdown gracefully"));
  auto recs = h.sink->Records();
  // Record 1 is "shutting down", logged at ERROR with the group's first error.
  EXPECT_EQ(recs[1]["level"], "ERROR");
  EXPECT_EQ(recs[1]["error"], "received 'terminated' signal");
  EXPECT_TRUE(*closer.closed);
  EXPECT_TRUE(h.cancelled_after_stop);
}

TEST(App, SigintIsNamedInterrupt) {
  Harness h;
  h.app.AddWorker(std::make_shared<fakeserver::Server>());
  std::thread killer([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGINT);
  });
  h.Run();
  killer.join();
  EXPECT_EQ(h.sink->Records()[1]["error"], "received 'interrupt' signal");
}

TEST(App, FailingStartShutsDownAndStopFailuresDoNotInterrupt) {
  Harness h;
  auto failing = std::make_shared<fakeserver::Server>();
  failing->start_error = platform::errors::New("listen tcp :9000: address already in use");
  failing->stop_error = platform::errors::New("not running");
  auto quiet = std::make_shared<fakeserver::Server>();
  h.app.AddWorker(failing);
  h.app.AddWorker(quiet);
  pool::closerAdapter closer;
  h.app.AddCloser(closer);
  // No signal is needed: the failing Start returns its error at once and Wait returns it.
  h.Run();
  auto recs = h.sink->Records();
  // The failing worker's Stop logs its message twice (info, then the error), so three worker lines
  // appear for two workers; record 4 is that error.
  EXPECT_THAT(h.sink->Messages(),
              ElementsAre("starting app", "shutting down", "stopping app", "stopping worker '*fakeserver.Server'",
                          "stopping worker '*fakeserver.Server'", "stopping worker '*fakeserver.Server'",
                          "stopping closer 'pool.closerAdapter'", "app shutdown gracefully"));
  EXPECT_EQ(recs[1]["error"], "listen tcp :9000: address already in use");
  EXPECT_EQ(recs[4]["level"], "ERROR");
  EXPECT_EQ(recs[4]["error"], "not running");
  EXPECT_TRUE(*closer.closed);
}

TEST(App, DestroyingItJoinsAWorkerStillBusyAfterStop) {
  std::vector<int> work;  // destroyed right after the App: a worker left running would write into freed memory
  {
    Harness h;
    auto slow = std::make_shared<fakeserver::SlowServer>();
    slow->work = &work;
    auto failing = std::make_shared<fakeserver::Server>();
    failing->start_error = platform::errors::New("boom");
    h.app.AddWorker(slow);
    h.app.AddWorker(failing);
    h.Run();
    // Run returned right after Stop, while SlowServer still has about 300 ms of writes to do.
    EXPECT_LT(work.size(), 30u);  // Run itself does not wait for Start to return
  }
  // All 30 entries exist because destroying the App joined the worker, well within the 5000 ms
  // join limit.
  EXPECT_EQ(work.size(), 30u);
  EXPECT_EQ(platform::thread::BusyCount(), 0);
}

// Exits with 9 if static destructors run.
struct ExitsNineIfDestroyed {
  // _Exit from a static destructor replaces the exit code passed to a normal exit, so 9 shows
  // destructors ran.
  ~ExitsNineIfDestroyed() { std::_Exit(9); }
};

TEST(ErrGroupDeathTest, ATaskPastTheJoinLimitRunsOnAndTheProcessEndsWithoutDestroyingAnything) {
  // The threadsafe style runs the child by re-executing the test binary, which gtest requires once
  // other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static ExitsNineIfDestroyed sentinel;
        {
          errGroup g(50ms);
          g.Go([] {
            // Ten seconds is far past the 50 ms limit, so the group's destructor adopts this
            // thread instead of joining it.
            std::this_thread::sleep_for(10s);
            return platform::errors::Error();
          });
        }  // gives up after 50 ms; the task runs on, counted as busy
        if (platform::thread::BusyCount() != 1) std::_Exit(2);
        platform::thread::ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "");
  // With nothing busy the exit is the normal one, static destructors included.
  EXPECT_EXIT(
      {
        static ExitsNineIfDestroyed sentinel;
        { errGroup g(50ms); }
        platform::thread::ExitProcess(3);
      },
      ::testing::ExitedWithCode(9), "");
}

TEST(ErrGroup, KeepsOnlyTheFirstErrorAndIgnoresSuccesses) {
  errGroup g = newErrGroup();
  g.Go([] { return platform::errors::Error(); });
  g.Go([] { return platform::errors::New("first"); });
  EXPECT_EQ(g.Wait().Message(), "first");
  g.Go([] { return platform::errors::New("second"); });
  // Gives the second task time to finish; its error is dropped because the once flag was already
  // used.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g.Wait().Message(), "first");
}

}  // namespace
}  // namespace zarnapp
