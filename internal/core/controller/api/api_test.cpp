/*
 * Tests the API over a real HTTP server on a loopback port. FakeService records each write call as
 * a string and, when fail is set, returns that error from the six calls it overrides. That lets
 * tests check both what reached the service and how failures map to statuses, JSON error bodies
 * and log records. Fixture mounts the routes under /api, serves them from a background thread, and
 * waits until a port is bound before any request. The alert and history methods keep the Service
 * defaults.
 */
#include "internal/core/controller/api/api.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/testclient.hpp"
#include "sdk/zarnlogger/capture.hpp"

namespace quotarium::api {
namespace {

using namespace std::chrono_literals;
namespace testclient = platform::http::testclient;

// Tests assign profiles directly; only the six core methods are overridden.
struct FakeService : Service {
  mutable std::mutex mu;
  std::vector<domain::Profile> profiles;
  mutable std::vector<std::string> calls;  // "create name key", "toggle name", ...
  Error fail;                              // returned by every call when set

  void Note(std::string call) const {
    // Handlers can run on server threads, so calls is guarded by mu.
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  Error CreateProfile(const Context&, domain::Profile p) const override {
    // Whatever the request held, the handler must pass a profile with a nil ID that is not
    // enabled.
    EXPECT_TRUE(p.ID.IsNil());
    EXPECT_FALSE(p.Enabled);
    Note("create " + p.Name + " " + p.APIKey);
    return fail;
  }
  Error DeleteProfile(const Context&, const std::string& name) const override {
    Note("delete " + name);
    return fail;
  }
  std::expected<std::vector<domain::Profile>, Error> GetAllProfiles(const Context&) const override {
    if (fail) return std::unexpected(fail);
    return profiles;
  }
  // Only enabled profiles are returned here, which is what lets the test tell /quotas from
  // /profiles.
  std::expected<std::vector<domain::Profile>, Error> GetEnabledProfiles(const Context&) const override {
    if (fail) return std::unexpected(fail);
    std::vector<domain::Profile> out;
    for (const auto& p : profiles) {
      if (p.Enabled) out.push_back(p);
    }
    return out;
  }
  Error SyncAll(const Context&) const override {
    Note("sync");
    return fail;
  }
  Error ToggleProfile(const Context&, const std::string& name) const override {
    Note("toggle " + name);
    return fail;
  }
};

struct Fixture {
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<Controller> ctrl =
      New(svc, std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})})));
  std::shared_ptr<http::Router> routes = ctrl->Routes();
  http::Router root;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  Fixture() {
    root.Mount("/api", routes->AsHandler());
    // Address port 0 lets the system pick a free port; Port() stays 0 until the listener is bound,
    // which the loop below waits for.
    server = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0"}, root.AsHandler());
    thread = std::thread([this] { (void)server->ListenAndServe(); });
    while (server->Port() == 0) std::this_thread::sleep_for(1ms);
  }
  // Shutdown makes ListenAndServe return, so the thread can be joined.
  ~Fixture() {
    (void)server->Shutdown(platform::context::Background());
    thread.join();
  }
  testclient::Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return testclient::Do(server->Port(), method, target, body);
  }
  // Returns the first record with that message, or JSON null when there is none.
  nlohmann::ordered_json Record(const std::string& msg) {
    for (auto& r : sink->Records()) {
      if (r["msg"] == msg) return r;
    }
    return nullptr;
  }
};

// The body every successful write route answers: an edge holding a default profile, with last_sync
// null.
const std::string kEmptyEdge =
    R"({"edge":{"id":"","name":"","account_id":"","enabled":false,"monthly_spend_usd":0,"monthly_limit_usd":0,)"
    R"("usage_percent":0,"last_sync":null,"last_sync_error":""}})"
    "\n";

TEST(API, ListsProfilesWithoutKeys) {
  Fixture f;
  auto empty = f.Do("GET", "/api/profiles");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("content-type"), "application/json");
  // An empty list is encoded as [], not null.
  EXPECT_EQ(empty.body, "{\"edges\":[]}\n");

  domain::Profile synced{.ID = *zarntypes::UUIDFromString("0190f2c4-8a1b-7c3d-9e4f-0a1b2c3d4e5f"),
                         .Name = "a<b>&\"c\"",
                         .APIKey = "fw_secret_key",
                         .AccountID = "acme",
                         .Enabled = true,
                         .MonthlySpendUSD = 0.1 + 0.2,
                         .MonthlyLimitUSD = 100,
                         .UsagePercent = 1e21,
                         .LastSync = zarntypes::Time(platform::chrono::Date(
                             2025, 3, 1, 10, 15, 30, 500000000, platform::chrono::Location::Fixed("", 3 * 3600))),
                         .LastSyncError = ""};
  // With no ID and no sync time, id is encoded as "" and last_sync as null.
  domain::Profile idle{.Name = "off", .APIKey = "fw_other_key", .LastSyncError = "HTTP 401"};
  f.svc->profiles = {synced, idle};
  auto all = f.Do("GET", "/api/profiles");
  EXPECT_EQ(all.body,
            R"({"edges":[{"id":"0190f2c4-8a1b-7c3d-9e4f-0a1b2c3d4e5f","name":"a\u003cb\u003e\u0026\"c\"",)"
            R"("account_id":"acme","enabled":true,"monthly_spend_usd":0.30000000000000004,"monthly_limit_usd":100,)"
            R"("usage_percent":1e+21,"last_sync":"2025-03-01T10:15:30+03:00","last_sync_error":""},)"
            R"({"id":"","name":"off","account_id":"","enabled":false,"monthly_spend_usd":0,"monthly_limit_usd":0,)"
            R"("usage_percent":0,"last_sync":null,"last_sync_error":"HTTP 401"}]})"
            "\n");
  auto quotas = f.Do("GET", "/api/quotas");
  EXPECT_NE(quotas.body.find("\"acme\""), std::string::npos);
  EXPECT_EQ(quotas.body.find("\"off\""), std::string::npos);
  // Neither route exposes the API key, whether by field name or by value.
  for (const auto& body : {all.body, quotas.body}) {
    EXPECT_EQ(body.find("api_key"), std::string::npos);
    EXPECT_EQ(body.find("secret"), std::string::npos);
  }
}

TEST(API, CreateReadsOneValueAndAnswersTheEmptyEdge) {
  Fixture f;
  struct Case {
    std::string body;
    int status;
    std::string message;  // "" for success
  };
  // Field names match regardless of case, unknown fields are skipped, and anything after the first
  // JSON value is ignored even when incomplete. A wrong type or a non-object is invalid JSON,
  // while null decodes to empty fields and fails the required check. A key of kMaxRequestBytes
  // characters alone pushes the body past the limit, giving 413.
  const Case cases[] = {
      {R"({"name":"team-a","api_key":"k1"})", 200, ""},
      {R"({"NAME":"team-b","Api_Key":"k2","extra":[1,{"x":2}]} {"ignored": true)", 200, ""},
      {R"({"name":"   ","api_key":"k3"})", 200, ""},  // blanks are a name here; the service decides
      {"", 400, "invalid JSON"},
      {"not json", 400, "invalid JSON"},
      {R"({"name":5,"api_key":"k"})", 400, "invalid JSON"},
      {R"(["name","api_key"])", 400, "invalid JSON"},
      {R"({"name":"x")", 400, "invalid JSON"},
      {R"({"name":"x"})", 400, "name and api_key are required"},
      {R"({"name":"","api_key":"k"})", 400, "name and api_key are required"},
      {"null", 400, "name and api_key are required"},
      {"{\"name\":\"big\",\"api_key\":\"" + std::string(kMaxRequestBytes, 'k') + "\"}", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    auto r = f.Do("POST", "/api/profiles", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.message.empty() ? kEmptyEdge : "{\"error\":{\"message\":\"" + c.message + "\"}}\n")
        << c.body.substr(0, 80);
  }
  // Only the three accepted bodies reach the service, and names arrive unchanged, the blank one
  // included.
  EXPECT_EQ(f.svc->calls, (std::vector<std::string>{"create team-a k1", "create team-b k2", "create     k3"}));
  EXPECT_TRUE(f.Record("handleAPICreateProfile: failed").is_null());  // 400s are not logged by the handler
}

TEST(API, WritesAndTheirFailures) {
  Fixture f;
  // Path parameters are percent-decoded before reaching the service, so %2F becomes a slash inside
  // the name instead of splitting the path.
  EXPECT_EQ(f.Do("POST", "/api/profiles/team%2Fx%20%3C1%3E/toggle").body, kEmptyEdge);
  EXPECT_EQ(f.Do("POST", "/api/profiles/team%2Fx/delete").body, kEmptyEdge);
  EXPECT_EQ(f.Do("POST", "/api/sync").body, kEmptyEdge);
  EXPECT_EQ(f.svc->calls, (std::vector<std::string>{"toggle team/x <1>", "delete team/x", "sync"}));

  // The message contains angle brackets to check they are escaped in the JSON error.
  f.svc->fail = platform::errors::New("svc.repo.GetByName: profile not found: x <y>");
  struct Case {
    std::string method, target, body;
    int status;
    std::string message, log;
  };
  // List routes answer a fixed message, while write routes pass the service error through. Toggle
  // and delete answer 404 for this error, and their records carry the name. A sync failure is
  // logged at WARN, the others at ERROR.
  const Case cases[] = {
      {"GET", "/api/profiles", "", 500, "failed to load profiles", "handleAPIProfiles: failed"},
      {"GET", "/api/quotas", "", 500, "failed to load quotas", "handleAPIQuotas: failed"},
      {"POST", "/api/sync", "", 500, "svc.repo.GetByName: profile not found: x \\u003cy\\u003e",
       "handleAPISync: manual sync failed"},
      {"POST", "/api/profiles", R"({"name":"n","api_key":"k"})", 500,
       "svc.repo.GetByName: profile not found: x \\u003cy\\u003e", "handleAPICreateProfile: failed"},
      {"POST", "/api/profiles/x/toggle", "", 404, "svc.repo.GetByName: profile not found: x \\u003cy\\u003e",
       "handleAPIToggleProfile: failed"},
      {"POST", "/api/profiles/x/delete", "", 404, "svc.repo.GetByName: profile not found: x \\u003cy\\u003e",
       "handleAPIDeleteProfile: failed"},
  };
  for (const auto& c : cases) {
    auto r = f.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, "{\"error\":{\"message\":\"" + c.message + "\"}}\n") << c.target;
    auto rec = f.Record(c.log);
    ASSERT_FALSE(rec.is_null()) << c.log;
    EXPECT_EQ(rec["level"], c.log == "handleAPISync: manual sync failed" ? "WARN" : "ERROR");
    EXPECT_EQ(rec["error"], f.svc->fail.Message());
    if (c.status == 404) {
      EXPECT_EQ(rec["name"], "x");
    }
  }

  // A wrong method gets 405 with Allow listing POST and an empty body; an unknown path gets the
  // plain-text 404 body.
  auto wrongMethod = f.Do("GET", "/api/sync");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("allow"), "POST");
  EXPECT_EQ(wrongMethod.body, "");
  auto missing = f.Do("GET", "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

}  // namespace
}  // namespace quotarium::api
