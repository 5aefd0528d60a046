/*
 * Runs the server on a real loopback port. FreePort finds an unused port by binding port 0 and
 * then shutting down. Because Start runs on its own thread, WaitListening polls until a connection
 * succeeds. The first test checks the middleware's reply and logs for a throwing handler, and that
 * Stop reports a deadline error while the slow request still completes. The second covers a clean
 * stop, the wrapped bind error when the port is taken, and the constructor defaults.
 */
#include "sdk/zarnhttpserver/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/http/router.hpp"
#include "platform/http/testclient.hpp"
#include "sdk/zarnlogger/capture.hpp"
#include "sdk/zarnmiddleware/middleware.hpp"

namespace zarnhttpserver {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
const platform::context::Context bg = platform::context::Background();

struct Harness {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<const zarnlogger::Logger> log =
      std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
};

int FreePort() {
  http::Server probe({.addr = "127.0.0.1:0"}, nullptr);
  // The probe serves on its own thread because ListenAndServe blocks until Shutdown.
  std::thread t([&] { (void)probe.ListenAndServe(); });
  while (probe.Port() == 0) std::this_thread::sleep_for(1ms);
  // Port() reads 0 until the probe has bound, which the loop above waits for. The port is released
  // before it is returned.
  int port = probe.Port();
  (void)probe.Shutdown(bg);
  t.join();
  return port;
}

// Waits until something accepts on the port (a loaded machine may take a while to start the server).
void WaitListening(int port) {
  // Gives up silently after 1000 tries with 5 ms pauses, about five seconds plus connect time; the
  // test then fails at its first request.
  for (int i = 0; i < 1000; ++i) {
    try {
      http::testclient::Conn c(port);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(5ms);
    }
  }
}

TEST(Server, StopWaitsForFinishedRequestsOnlyUpToTheLimit) {
  Harness h;
  http::Router api;
  api.Use(zarnmiddleware::Recovery(h.log));
  api.Use(zarnmiddleware::RequestID(h.log));
  api.Use(zarnmiddleware::Logging(h.log, {.Level = zarnmiddleware::LoggingBasic}));
  api.Get("/slow", [](http::ResponseWriter& w, http::Request&) {
    std::this_thread::sleep_for(1500ms);
    w.Write("slow");
  });
  api.Get("/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  http::Router root;
  root.Mount("/api", api.AsHandler());
  int port = FreePort();
  // A 200 ms shutdown limit against a handler that sleeps 1500 ms forces Stop to time out.
  Server srv(root.AsHandler(), h.log, {WithAddr("127.0.0.1:" + std::to_string(port)), WithTimeouts(5s, 5s, 5s, 200ms)});
  Error started;
  std::jthread t([&] { started = srv.Start(bg); });
  WaitListening(port);

  auto boom = http::testclient::Do(port, "GET", "/api/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.Header("content-type"), "application/json");
  EXPECT_EQ(boom.body, "{\"error\":\"internal server error\"}\n");
  // 36 characters matches the length of a hyphenated UUID in text form.
  EXPECT_EQ(boom.Header("x-request-id").size(), 36u);

  http::testclient::Conn slow(port);
  slow.Send("GET /api/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // The pause lets the slow request reach its handler before Stop begins.
  std::this_thread::sleep_for(100ms);
  auto err = srv.Stop(bg);
  EXPECT_EQ(err.Message(), "zarnhttpserver: shutdown: context deadline exceeded");
  EXPECT_EQ(slow.Read().body, "slow");  // the request still finishes
  t.join();
  // Start reports no error, because the closed-server result counts as success.
  EXPECT_FALSE(started);
  auto msgs = h.sink->Messages();
  EXPECT_EQ(msgs.front(), "HTTP server started");
  EXPECT_THAT(msgs, ::testing::Contains("HTTP server stopping"));
  // Only /boom throws, so Recovery logs exactly one record.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "panic recovered"), 1);
  // Every "HTTP request completed" record must be for /api/slow, so the throwing /boom request
  // must not produce one.
  for (auto& r : h.sink->Records()) {
    if (r["msg"] == "HTTP request completed") {
      EXPECT_EQ(r["path"], "/api/slow");
    }
  }
  // Once shut down, Start serves nothing and reports nothing.
  EXPECT_FALSE(srv.Start(bg));
}

TEST(Server, CleanStopAndPortInUse) {
  Harness h;
  int port = FreePort();
  Server first([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }, h.log,
               {WithAddr("127.0.0.1:" + std::to_string(port))});
  std::jthread t([&] { (void)first.Start(bg); });
  WaitListening(port);
  EXPECT_EQ(http::testclient::Do(port, "GET", "/").body, "ok");

  Harness h2;
  Server second([](http::ResponseWriter&, http::Request&) {}, h2.log, {WithAddr("127.0.0.1:" + std::to_string(port))});
  // The second server's Start fails at bind and returns at once, so it runs on the test thread.
  auto err = second.Start(bg);
  EXPECT_EQ(err.Message(), "zarnhttpserver: listen and serve: listen tcp 127.0.0.1:" + std::to_string(port) +
                               ": bind: address already in use");
  // The start record is written before listening, so even a failed start logs it.
  EXPECT_EQ(h2.sink->Messages(), std::vector<std::string>{"HTTP server started"});

  EXPECT_FALSE(first.Stop(bg));
  t.join();
  // A null logger is accepted and replaced by the discarding logger.
  Server defaults([](http::ResponseWriter&, http::Request&) {}, nullptr);
  EXPECT_EQ(defaults.addr, ":8080");
  EXPECT_EQ(defaults.shutdownTimeout, 5s);
}

}  // namespace
}  // namespace zarnhttpserver
