/*
 * Tests the dashboard router over a loopback server and by direct calls. The page and modules are
 * served with their types and bodies, and a directory path lists the modules. Unknown paths give
 * 404, and other methods on "/" give 405 with Allow: GET. Byte ranges give 206. A request whose
 * context is already cancelled gets an empty body and an error log.
 */
#include "internal/core/controller/web/web.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/testclient.hpp"
#include "sdk/zarnlogger/capture.hpp"

namespace quotarium::web {
namespace {

using namespace std::chrono_literals;
namespace testclient = platform::http::testclient;

struct Fixture {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<Controller> ctrl =
      New(std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})})));
  std::shared_ptr<http::Router> routes = ctrl->Routes();
  std::unique_ptr<http::Server> server;
  std::thread thread;
  Fixture() {
    // Port 0 lets the system choose a free port; the constructor then polls Port() until the
    // server has bound one.
    server = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0"}, routes->AsHandler());
    thread = std::thread([this] { (void)server->ListenAndServe(); });
    while (server->Port() == 0) std::this_thread::sleep_for(1ms);
  }
  // Shutdown comes first so that ListenAndServe returns and the join can finish.
  ~Fixture() {
    (void)server->Shutdown(platform::context::Background());
    thread.join();
  }
  testclient::Response Do(const std::string& method, const std::string& target, const std::string& headers = "") {
    return testclient::Do(server->Port(), method, target, "", headers);
  }
};

TEST(Web, PageAndModules) {
  Fixture f;
  auto page = f.Do("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  // These ids, the loading text and the script path must all appear in the served page.
  for (const char* hook : {"id=\"theme-toggle\"", "id=\"header-stats\"", "id=\"sync-btn\"", "id=\"profile-list\"",
                           "id=\"add-dialog\"", "id=\"add-form\"", "Loading...", "/static/app.js"}) {
    EXPECT_NE(page.body.find(hook), std::string::npos) << hook;
  }
  for (const char* name : {"api.js", "app.js", "profiles.js", "theme.js"}) {
    auto module = f.Do("GET", std::string("/static/") + name);
    EXPECT_EQ(module.status, 200) << name;
    EXPECT_EQ(module.Header("content-type"), "text/javascript; charset=utf-8") << name;
    // Each module's body must match its entry in Modules() byte for byte.
    EXPECT_EQ(module.body, Modules().at(name)) << name;
  }
  // Asking for the directory itself returns a listing that names every module.
  auto listing = f.Do("GET", "/static/");
  for (const char* name : {"api.js", "app.js", "profiles.js", "theme.js"}) {
    EXPECT_NE(listing.body.find(name), std::string::npos) << name;
  }
  // Names absent from the file set give the file server's plain 404 text.
  EXPECT_EQ(f.Do("GET", "/static/none.js").body, "404 page not found\n");
  EXPECT_EQ(f.Do("GET", "/other").status, 404);
  for (const char* method : {"POST", "HEAD"}) {
    auto wrong = f.Do(method, "/");
    // HEAD is refused as well, since the route registers only GET.
    EXPECT_EQ(wrong.status, 405) << method;
    EXPECT_EQ(wrong.Header("allow"), "GET") << method;
  }
  // The range bytes=3-9 is inclusive: 7 bytes from offset 3, which is why the check uses substr(3,
  // 7).
  auto range = f.Do("GET", "/static/app.js", "Range: bytes=3-9\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, Modules().at("app.js").substr(3, 7));
  // The logging middleware must have written at least one record, and none of them may be the
  // handler's failure.
  EXPECT_TRUE(f.sink->Messages().size() > 0);
  for (const auto& m : f.sink->Messages()) EXPECT_NE(m, "handleIndex: failed to render template");
}

// A response writer that keeps what reached it.
struct Recorder : http::ResponseWriter {
  http::Header header;
  std::string body;
  http::Header& Headers() override { return header; }
  // The status is ignored; only the headers and the body are checked.
  void WriteHeader(int) override {}
  size_t Write(std::string_view d) override {
    body.append(d);
    return d.size();
  }
};

TEST(Web, AnEndedRequestGetsNothingAndIsLogged) {
  Fixture f;
  auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
  // Cancelling before the request makes r.ctx.Err() non-null when handleIndex runs.
  cancel();
  http::Request req;
  req.method = "GET";
  // The request skips the server, so the path fields the server would fill are set by hand.
  req.target = req.rawPath = req.path = req.routeRawPath = req.routePath = "/";
  req.ctx = ctx;
  Recorder w;
  f.routes->ServeHTTP(w, req);
  EXPECT_EQ(w.body, "");
  auto records = f.sink->Records();
  ASSERT_FALSE(records.empty());
  // The handler's error is the first record; no middleware record comes before it.
  EXPECT_EQ(records[0]["msg"], "handleIndex: failed to render template");
  EXPECT_EQ(records[0]["level"], "ERROR");
  // The logged error is the cancelled context's own message.
  EXPECT_EQ(records[0]["error"], "context canceled");
}

}  // namespace
}  // namespace quotarium::web
