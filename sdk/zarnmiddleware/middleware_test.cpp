/*
 * Tests the middleware chain Recovery, RequestID and Logging around handlers that throw, echo
 * headers or write responses. The Harness joins the three middlewares in router order with a
 * capture logger at Debug, and a Recorder stands in for the client. Each test then checks both
 * what reached the Recorder and the records logged.
 */
#include "sdk/zarnmiddleware/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sdk/zarnlogger/capture.hpp"

namespace zarnmiddleware {
namespace {

// A response writer that keeps what reached it.
struct Recorder : http::ResponseWriter {
  // Keeps the first status it is given, and treats a Write before any status as 200.
  http::Header header;
  int status = 0;
  std::string body;
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  size_t Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return d.size();
  }
};

struct Harness {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  // Debug level is needed so the "HTTP request start" record of the Full case is visible.
  Logger log = std::make_shared<zarnlogger::Log>(
      zarnlogger::New({zarnlogger::WithWriters({sink}), zarnlogger::WithLevel(zarnlogger::Level::Debug)}));
  http::Handler Chain(http::Handler h, LoggingConfig cfg = {.Level = LoggingBasic}) {
    // Recovery is outermost, so it sees an exception only after RequestID has already set the
    // response header.
    return Recovery(log)(RequestID(log)(Logging(log, cfg)(std::move(h))));
  }
  std::vector<nlohmann::ordered_json> Records(const std::string& msg) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) out.push_back(r);
    }
    return out;
  }
};

// path and rawPath are given the same value, since these tests use no escaping.
http::Request Req(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.rawPath = path;
  return r;
}

// The exception becomes a JSON 500 with a request ID and a "panic recovered" record whose stack is
// at most 8192 characters. No summary record is written, because Logging never regains control.
TEST(Middleware, ThrowingHandlerIsRecoveredAsJson500) {
  Harness h;
  Recorder w;
  auto req = Req("GET", "/api/profiles");
  h.Chain([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); })(w, req);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"internal server error\"}\n");
  EXPECT_EQ(w.header.Get("X-Request-ID").size(), 36u);
  auto panics = h.Records("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["panic"], "boom");
  EXPECT_EQ(panics[0]["path"], "/api/profiles");
  EXPECT_LE(panics[0]["stack"].get<std::string>().size(), 8192u);
  EXPECT_TRUE(h.Records("HTTP request completed").empty());
  EXPECT_TRUE(h.Records("HTTP request failed").empty());
}

TEST(Middleware, RequestIDIsEchoedOrMade) {
  Harness h;
  Recorder w;
  auto req = Req("GET", "/");
  // The ID is set under a lowercase name and read under a mixed-case one. Both the response header
  // and the value seen by the handler must keep it.
  req.header.Set("x-request-id", "abc");
  std::string seen;
  h.Chain([&](http::ResponseWriter&, http::Request& r) { seen = r.header.Get("X-Request-ID"); })(w, req);
  EXPECT_EQ(w.header.Get("X-Request-ID"), "abc");
  EXPECT_EQ(seen, "abc");
}

TEST(Middleware, LoggingLevelsStatusesAndCapture) {
  // Each row gives a config, the status to set (0 means only Write), the expected message (empty
  // means no record), the level and whether "bytes" should appear.
  struct Case {
    LoggingConfig cfg;
    int status;  // 0: write without WriteHeader
    std::string body;
    std::string msg;  // "" for no record
    std::string level;
    bool bytes;
  } cases[] = {
      {{.Level = LoggingBasic}, 404, "x", "HTTP request completed", "INFO", true},
      {{.Level = LoggingBasic}, 500, "x", "HTTP request failed", "ERROR", true},
      {{.Level = LoggingBasic}, 0, "hello", "HTTP request completed", "INFO", true},
      {{.Level = LoggingErrors}, 200, "x", "", "", false},
      {{.Level = LoggingErrors}, 404, "x", "HTTP request completed", "INFO", false},
      {{.Level = static_cast<LoggingLevel>(7)}, 201, "x", "HTTP request completed", "INFO", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg + " " + std::to_string(c.status));
    // A fresh harness per row, so records from one row never match the next.
    Harness h;
    Recorder w;
    auto req = Req("POST", "/api/profiles");
    h.Chain(
        [&](http::ResponseWriter& rw, http::Request&) {
          if (c.status) {
            rw.WriteHeader(c.status);
            // The second status must reach neither the summary record nor the Recorder.
            rw.WriteHeader(299);  // a second status is dropped
          }
          rw.Write(c.body);
        },
        c.cfg)(w, req);
    // For rows expecting no record, the test looks for the "completed" message and expects to find
    // none.
    auto recs = h.Records(c.msg.empty() ? "HTTP request completed" : c.msg);
    if (c.msg.empty()) {
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], c.level);
    EXPECT_EQ(recs[0]["path"], "/api/profiles");
    // A row with status 0 wrote without a header, so both the record and the client show the
    // implied 200.
    EXPECT_EQ(recs[0]["status"], c.status ? c.status : 200);
    EXPECT_TRUE(recs[0]["duration"].is_string());
    // "bytes" is missing only at the Errors level.
    EXPECT_EQ(recs[0].contains("bytes"), c.bytes);
    EXPECT_EQ(w.status, c.status ? c.status : 200);
  }

  // A 1500-byte body with a limit of 1000 yields a res_body of 1000 bytes. The client still gets
  // all 1500, and "bytes" reports 1500.
  Harness full;
  Recorder w;
  auto req = Req("GET", "/staticfoo");
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("accept", "x/y");
  full.Chain([](http::ResponseWriter& rw, http::Request&) { rw.Write(std::string(1500, 'a')); },
             {.Level = LoggingFull, .BodyMaxLen = 1000})(w, req);
  auto start = full.Records("HTTP request start");
  ASSERT_EQ(start.size(), 1u);
  // "accept" is logged under its canonical form, "header_Accept".
  EXPECT_EQ(start[0]["header_Accept"], "x/y");
  EXPECT_FALSE(start[0].contains("header_Authorization"));
  auto done = full.Records("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["bytes"], 1500);
  EXPECT_EQ(done[0]["res_body"].get<std::string>().size(), 1000u);
  EXPECT_EQ(w.body.size(), 1500u);

  // "/static" is a prefix of "/staticfoo", so the request bypasses Logging and no summary record
  // appears.
  Harness skip;
  auto again = Req("GET", "/staticfoo");
  skip.Chain([](http::ResponseWriter& rw, http::Request&) { rw.Write("x"); },
             {.Level = LoggingBasic, .BodyMaxLen = 0, .SkipPaths = {"/static"}})(w, again);
  EXPECT_TRUE(skip.Records("HTTP request completed").empty());
}

}  // namespace
}  // namespace zarnmiddleware
