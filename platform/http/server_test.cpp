/*
 * Exercises the HTTP server end to end over real loopback sockets. Each test starts a Server
 * through Running and drives it with raw requests from testclient, or with httpclient for a
 * handler that calls another server. The checks cover status codes, headers, bodies and elapsed
 * time. They span the read and idle limits, size bounds, malformed targets, content-type sniffing,
 * HEAD, the split between inline and fiber handlers, the default loop count, shutdown with
 * requests in flight, cancellation, routing and the file server.
 */
#include "platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fiber/fiber.hpp"
#include "platform/http/fileserver.hpp"
#include "platform/http/router.hpp"
#include "platform/http/testclient.hpp"
#include "platform/httpclient/httpclient.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testclient::Conn;

// A server on a free loopback port, serving in its own thread.
struct Running {
  // Declared first, so it is constructed before the thread that runs ListenAndServe starts.
  Server server;
  std::thread thread;
  // What ListenAndServe returned; written by the serving thread and read only after that thread is
  // joined.
  errors::Error served;
  // Prepare overrides any addr the test passed, so every server binds loopback port 0 and the
  // kernel picks a free port.
  Running(Handler h, ServerOptions o = {}) : server(Prepare(std::move(o)), std::move(h)) {
    // Port() stays 0 until the listener is bound, so the loop after this line returns only once
    // clients can connect.
    thread = std::thread([this] { served = server.ListenAndServe(); });
    while (server.Port() == 0) std::this_thread::sleep_for(1ms);
  }
  static ServerOptions Prepare(ServerOptions o) {
    o.addr = "127.0.0.1:0";
    return o;
  }
  // Shutdown is what makes ListenAndServe return; without it the join below would block for good.
  ~Running() {
    (void)server.Shutdown(context::Background());
    thread.join();
  }
  int Port() const { return server.Port(); }
};

// The body is captured by value, so the handler stays valid after Text returns.
Handler Text(std::string body) {
  return [body](ResponseWriter& w, Request&) { w.Write(body); };
}

TEST(Server, SlowSendersAndIdleConnectionsAreCutOff) {
  ServerOptions o;
  o.readTimeout = 300ms;
  o.idleTimeout = 300ms;
  // With 300 ms limits, a 2 s check for closing leaves plenty of margin, and 150 ms is well inside
  // the idle window.
  Running s(Text("ok"), o);
  // A header that never ends: closed at the read limit.
  Conn slow(s.Port());
  // No blank line ends the header, so the request can never complete.
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(100ms);
  // The second piece arrives inside the 300 ms but the header is still open; trickling bytes must
  // not extend the read limit, which counts the whole header.
  slow.Send("X-A: 1\r\n");
  EXPECT_TRUE(slow.ClosedWithin(2s));

  // A kept-alive connection answers, then closes after the idle limit.
  Conn idle(s.Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = idle.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  // About 150 ms into the 300 ms idle window the connection must still be open; the next check
  // waits out the rest.
  EXPECT_FALSE(idle.ClosedWithin(150ms));
  EXPECT_TRUE(idle.ClosedWithin(2s));
}

TEST(Server, BoundsAndBadInputAnswerAndStayUp) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  o.maxBodyBytes = 1024;
  Running s([](ResponseWriter& w, Request& r) { w.Write("got " + std::to_string(r.body.size())); }, o);
  // A header of about 8000 bytes against maxHeaderBytes 4096 gives 431.
  auto big = testclient::Do(s.Port(), "GET", "/", "", "X-Big: " + std::string(8000, 'a') + "\r\n");
  EXPECT_EQ(big.status, 431);
  // A 2000-byte body against maxBodyBytes 1024 gives 413.
  auto body = testclient::Do(s.Port(), "POST", "/", std::string(2000, 'b'));
  EXPECT_EQ(body.status, 413);
  // "%zz" is not a valid percent escape, so the target is rejected with 400.
  auto bad = testclient::Do(s.Port(), "GET", "/%zz");
  EXPECT_EQ(bad.status, 400);
  // Pipelined requests are answered in order on one connection.
  Conn c(s.Port());
  // Both requests go out in one write; Content-Length 3 takes exactly "abc", so the GET starts
  // right after it.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, "got 3");
  EXPECT_EQ(c.Read().body, "got 0");
  // A fresh request still succeeds after every rejection, so bad input did not take the server
  // down.
  EXPECT_EQ(testclient::Do(s.Port(), "GET", "/").status, 200);
}

TEST(Server, SniffsHtmlAndKeepsHeadBodiless) {
  // The handler sets no content type; the test expects one sniffed from the doctype.
  Running s([](ResponseWriter& w, Request&) { w.Write("<!doctype html>\n<html><body>hi</body></html>"); });
  auto page = testclient::Do(s.Port(), "GET", "/");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // Do passes head=true for HEAD, so Read does not wait for a body that never comes.
  auto head = testclient::Do(s.Port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // HEAD must report the length GET sent, not zero.
  EXPECT_EQ(head.Header("content-length"), std::to_string(page.body.size()));
}

TEST(Server, InlineRequestsRunOnTheLoopOthersInFibers) {
  std::mutex mu;
  // Keyed by the first seven characters of the path: "/static" for file requests and "/api/xy",
  // which is exactly seven long.
  std::map<std::string, std::set<bool>> inFiber;
  std::set<std::thread::id> threads;
  ServerOptions o;
  // Two loops, so the thread check at the end can see both of them.
  o.loops = 2;
  o.runInline = [](const Request& r) { return r.path.starts_with("/static/"); };
  Running s(
      [&](ResponseWriter& w, Request& r) {
        // Handlers run on two threads at once, so the shared sets need the lock.
        std::lock_guard lock(mu);
        inFiber[r.path.substr(0, 7)].insert(fiber::InFiber());
        threads.insert(std::this_thread::get_id());
        w.Write("ok");
      },
      o);
  std::vector<std::jthread> clients;
  // Four clients, each making five pairs of requests, send 40 requests in all.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(testclient::Do(s.Port(), "GET", "/static/a.js").body, "ok");
        EXPECT_EQ(testclient::Do(s.Port(), "GET", "/api/xy").body, "ok");
      }
    });
  }
  // Destroying the jthreads joins them, so every request has been answered before the checks.
  clients.clear();
  EXPECT_EQ(inFiber["/static"], std::set<bool>{false});
  EXPECT_EQ(inFiber["/api/xy"], std::set<bool>{true});
  // Inline and fiber handlers alike must run only on the two loop threads.
  EXPECT_EQ(threads.size(), 2u);  // the two loops' threads, nothing else
}

// By default a loop per core the process may run on: restricted to one core
// (as taskset or a cpuset would), every connection is served by one thread.
TEST(Server, DefaultLoopsFollowTheCoresAllowed) {
  cpu_set_t all, one;
  // Saved so the test can restore the mask it found.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  // Keeps only the first CPU the process may use.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  // pid 0 means the calling thread; threads the server starts afterwards inherit its one-CPU mask.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    Running s([&](ResponseWriter& w, Request&) {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      w.Write("ok");
    });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(testclient::Do(s.Port(), "GET", "/").body, "ok");
  }
  // Restored after the Running scope has shut the server down, so later tests see every allowed
  // CPU again.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  // Six requests over separate connections all landing on one thread show that a single loop was
  // made.
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Server, SlowHandlersDoNotStallOthersAndShutdownWaitsForThem) {
  std::atomic<int> running = 0;
  // One loop: the slow ones wait beside the fast one on the same thread.
  auto s = std::make_unique<Running>(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          ++running;
          // Suspends only this handler's fiber for a second, not the loop's thread.
          r.ctx.SleepFor(1s);
        }
        w.Write("done");
      },
      ServerOptions{.loops = 1});
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Conn>(s->Port()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testclient::Do(s->Port(), "GET", "/fast").body, "done");
  // Each slow handler sleeps a full second, so an answer under 500 ms proves none of them held the
  // thread.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Shutdown: the slow ones outlast a short limit; the error is the context's.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 100ms);
  // The 100 ms limit ends while the one-second sleeps are still running, so Shutdown returns the
  // context's error.
  auto err = s->server.Shutdown(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // They still finish with their answers, and then shutdown completes.
  for (auto& c : slow) EXPECT_EQ(c->Read().body, "done");
  // A second Shutdown with no limit finds nothing left in flight and returns no error.
  EXPECT_FALSE(s->server.Shutdown(context::Background()));
  s->thread.join();
  EXPECT_TRUE(errors::Is(s->served, ErrServerClosed()));
  // The joined thread is replaced with one that can be joined, because Running's destructor joins
  // again and joining a thread that is not joinable throws.
  s->thread = std::thread([] {});
}

TEST(Server, ClientGoingAwayEndsTheRequestContext) {
  std::atomic<bool> ended = false;
  Running s([&](ResponseWriter& w, Request& r) {
    r.ctx.SleepFor(3s);
    // Err() is set only if the context ended before or during the sleep.
    ended = r.ctx.Err() ? true : false;
    w.Write("late");
  });
  {
    Conn c(s.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the handler time to start before the connection closes at the end of this scope.
    std::this_thread::sleep_for(100ms);
  }
  // Waits at most 100 × 10 ms = 1 s, well short of the 3 s sleep, so success means the close cut
  // the sleep short.
  for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

// A handler waiting 10 s on another server (as on the provider) holds
// neither its loop nor the other requests on it.
TEST(Server, AHandlerWaitingOnAnotherServerDoesNotDelayItsLoop) {
  Running upstream([](ResponseWriter& w, Request& r) {
    r.ctx.SleepFor(10s);
    w.Write("slow");
  });
  // The 30 s timeout is far longer than the test, so only the caller leaving can end the transfer.
  httpclient::Client client({.timeout = std::chrono::seconds(30)});
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/";
  std::atomic<bool> cancelled = false;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/call") {
          auto resp = client.Get(r.ctx, url, {});
          cancelled = !resp && errors::Is(resp.error(), context::Canceled());
        }
        w.Write("done");
      },
      ServerOptions{.loops = 1});
  auto call = std::make_unique<Conn>(s.Port());
  call->Send("GET /call HTTP/1.1\r\nHost: x\r\n\r\n");
  // Lets /call start its transfer before the fast requests begin.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testclient::Do(s.Port(), "GET", "/fast").body, "done");
  // Twenty requests in under 2 s while /call waits 10 s upstream on the same loop show the
  // transfer waits only its fiber.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  call.reset();  // the caller leaves: its transfer is aborted
  // At most 3 s of polling, under both the upstream's 10 s and the client's 30 s, so a Canceled
  // error can only come from the closed connection.
  for (int i = 0; i < 300 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled);
}

TEST(Server, PortInUse) {
  Running s(Text("x"));
  Server second({.addr = "127.0.0.1:" + std::to_string(s.Port())}, Text("y"));
  // The port is taken by s, so this returns at once with the bind error instead of blocking.
  auto err = second.ListenAndServe();
  EXPECT_EQ(err.Message(), "listen tcp 127.0.0.1:" + std::to_string(s.Port()) + ": bind: address already in use");
}

// Records what a route saw.
Handler Echo(const std::string& name) {
  return [name](ResponseWriter& w, Request& r) {
    // The route path and the path are both checked, which shows what a mount strips and what it
    // keeps.
    std::string out = name + " route=" + r.routePath + " path=" + r.path;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

TEST(Router, MatchesMethodsParamsAndMounts) {
  Router api;
  api.Get("/profiles", Echo("list"));
  api.Post("/profiles", Echo("create"));
  api.Post("/profiles/{name}/toggle", Echo("toggle"));
  Router web;
  web.Get("/", Echo("index"));
  Router root;
  root.Mount("/api", api.AsHandler());
  root.Mount("/", web.AsHandler());
  Running s(root.AsHandler());

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::vector<std::string> allow = {};
  } cases[] = {
      {"GET", "/api/profiles", 200, "list route=/profiles path=/api/profiles"},
      {"POST", "/api/profiles/team%2Fx/toggle", 200,
       "toggle route=/profiles/team/x/toggle path=/api/profiles/team/x/toggle name=team/x"},
      {"POST", "/api/profiles/a%20b%3F/toggle", 200,
       "toggle route=/profiles/a b?/toggle path=/api/profiles/a b?/toggle name=a b?"},
      {"POST", "/api/profiles/team/x/toggle", 404, "404 page not found\n"},
      {"GET", "/api/profiles/x/toggle", 405, "", {"POST"}},
      {"DELETE", "/api/profiles", 405, "", {"GET", "POST"}},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/apix", 404, "404 page not found\n"},
      {"GET", "/", 200, "index route=/ path=/"},
      {"HEAD", "/", 405, "", {"GET"}},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = testclient::Do(s.Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    std::vector<std::string> allow;
    // Allow can arrive once per method; equal_range keeps the header fields in the order they
    // arrived.
    for (auto [it, end] = r.headers.equal_range("allow"); it != end; ++it) allow.push_back(it->second);
    EXPECT_EQ(allow, c.allow);
  }
  // The test expects Use to throw std::logic_error on a router that already has routes.
  EXPECT_THROW(api.Use([](Handler h) { return h; }), std::logic_error);
}

TEST(FileServer, TypesRangesListingAndMisses) {
  // app.js is 20 bytes and api.js 10, which give the lengths and ranges checked below.
  static const FileSet files = {{"app.js", "export const x = 1;\n"}, {"api.js", "0123456789"}};
  Router web;
  // StripPrefix removes "/static", so FileServer looks up "/app.js" and so on.
  web.Handle("", "/static/*", StripPrefix("/static", FileServer(files)));
  Running s(web.AsHandler());
  auto js = testclient::Do(s.Port(), "GET", "/static/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "export const x = 1;\n");
  // HEAD tells the length GET would send, and sends nothing.
  auto head = testclient::Do(s.Port(), "HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "20");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(testclient::Do(s.Port(), "HEAD", "/static/api.js", "", "Range: bytes=2-4\r\n").Header("content-length"),
            "3");

  // Bytes 2 through 4 of "0123456789" are "234", reported against the total of 10.
  auto one = testclient::Do(s.Port(), "GET", "/static/api.js", "", "Range: bytes=2-4\r\n");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("content-range"), "bytes 2-4/10");
  EXPECT_EQ(one.body, "234");
  // A suffix range of three gives the last three bytes, "789".
  auto tail = testclient::Do(s.Port(), "GET", "/static/api.js", "", "Range: bytes=-3\r\n");
  EXPECT_EQ(tail.body, "789");
  // Two ranges give one multipart body, and the open range 8- ends at byte 9.
  auto many = testclient::Do(s.Port(), "GET", "/static/api.js", "", "Range: bytes=0-1,8-\r\n");
  EXPECT_EQ(many.status, 206);
  EXPECT_THAT(many.Header("content-type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_THAT(many.body, ::testing::HasSubstr("Content-Range: bytes 0-1/10\r\nContent-Type: text/javascript; "
                                              "charset=utf-8\r\n\r\n01\r\n"));
  EXPECT_THAT(many.body, ::testing::HasSubstr("Content-Range: bytes 8-9/10\r\n"));
  // The range starts past the 10-byte file, so the answer is 416 with only the size in
  // Content-Range.
  auto none = testclient::Do(s.Port(), "GET", "/static/api.js", "", "Range: bytes=20-30\r\n");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.Header("content-range"), "bytes */10");

  EXPECT_EQ(testclient::Do(s.Port(), "GET", "/static/none.js").body, "404 page not found\n");
  auto list = testclient::Do(s.Port(), "GET", "/static/");
  EXPECT_EQ(list.Header("content-type"), "text/html; charset=utf-8");
  // The listing puts api.js before app.js, in name order.
  EXPECT_EQ(list.body, "<pre>\n<a href=\"api.js\">api.js</a>\n<a href=\"app.js\">app.js</a>\n</pre>\n");
}

}  // namespace
}  // namespace platform::http
