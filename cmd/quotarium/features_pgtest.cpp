// Spend alerts, spend history and operations as an operator meets them: the
// built service against a real database, the fake provider, a webhook
// receiver on loopback, and several instances on one database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/quotarium/run_binary.hpp"
#include "platform/http/server.hpp"
#include "platform/http/testclient.hpp"
#include "platform/sql/pgtest.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium {
namespace {

namespace pgtest = platform::sql::pgtest;
namespace http = platform::http;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The secret's key is 32 bytes 0x01..0x20; its password never shows anywhere.
const std::string kSecret = "whsec_AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const std::string kPassword = "hunter2-webhook";

// Standard Webhooks verification, written from its description and sharing
// nothing with the service: HMAC-SHA256 over "<id>.<timestamp>.<body>" keyed
// with the base64-decoded secret, compared with each "v1,<base64>" entry.
bool VerifyStandardWebhook(const std::string& secret, const std::string& id, const std::string& timestamp,
                           const std::string& body, const std::string& signatures) {
  auto decode = [](std::string_view in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
      if (c == '=') break;
      bits = bits << 6 | static_cast<uint32_t>(alphabet.find(c));
      if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
    }
    return out;
  };
  std::string key = decode(std::string_view(secret).substr(6));
  std::string message = id + "." + timestamp + "." + body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  std::istringstream entries(signatures);
  for (std::string entry; entries >> entry;) {
    if (!entry.starts_with("v1,")) continue;
    std::string got = decode(std::string_view(entry).substr(3));
    if (got.size() == len && CRYPTO_memcmp(got.data(), mac, len) == 0) return true;
  }
  return false;
}

// A webhook receiver: records every delivery and answers each profile's
// deliveries with its scripted statuses, then 200.
struct Receiver {
  struct Delivery {
    Json body;
    std::string raw, id, timestamp, signature;
    bool verified = false;
  };
  std::mutex mu;
  std::vector<Delivery> got;
  std::map<std::string, std::deque<int>> script;
  int port;
  std::unique_ptr<http::Server> server;
  std::thread thread;

  explicit Receiver(int p) : port(p) {
    server = std::make_unique<http::Server>(
        http::ServerOptions{.addr = "127.0.0.1:" + std::to_string(port)},
        [this](http::ResponseWriter& w, http::Request& r) {
          Delivery d;
          d.raw = r.body;
          d.body = Json::parse(r.body, nullptr, false);
          d.id = r.header.Get("webhook-id");
          d.timestamp = r.header.Get("webhook-timestamp");
          d.signature = r.header.Get("webhook-signature");
          d.verified = VerifyStandardWebhook(kSecret, d.id, d.timestamp, d.raw, d.signature);
          int status = 200;
          {
            std::lock_guard lock(mu);
            std::string name = d.body.contains("profile") ? d.body["profile"].value("name", "") : "";
            if (auto& q = script[name]; !q.empty()) {
              status = q.front();
              q.pop_front();
            }
            got.push_back(std::move(d));
          }
          w.WriteHeader(status);
          w.Write(status == 200 ? "ok" : "receiver says no");
        });
    thread = std::thread([this] { (void)server->ListenAndServe(); });
    while (server->Port() == 0) std::this_thread::sleep_for(1ms);
  }
  ~Receiver() {
    (void)server->Shutdown(platform::context::Background());
    thread.join();
  }
  std::vector<Delivery> For(const std::string& profile) {
    std::lock_guard lock(mu);
    std::vector<Delivery> out;
    for (const auto& d : got) {
      if (d.body.contains("profile") && d.body["profile"]["name"] == profile) out.push_back(d);
    }
    return out;
  }
};

// The service on a database of its own with the webhook at `hookPort`.
struct Service {
  std::string db;
  int port = testing::FreePort();
  std::unique_ptr<testing::WorkDir> wd;
  std::unique_ptr<testing::Spawned> svc;

  Service(const std::string& name, const std::string& providerURL, int hookPort, const std::string& extra = "",
          bool freshDB = true)
      : db(pgtest::DB().name + "_" + name) {
    if (freshDB) {
      pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      pgtest::Admin("CREATE DATABASE " + db);
    }
    std::string env = "ALERTS__RETRY_MIN=200ms\nALERTS__SECRET=" + kSecret + "\n" + extra;
    if (hookPort > 0) {
      env += "ALERTS__WEBHOOK_URL=http://quotarium:" + kPassword + "@127.0.0.1:" + std::to_string(hookPort) + "/hook\n";
    }
    wd = std::make_unique<testing::WorkDir>("alerts-" + name + std::to_string(port), pgtest::HostPort(), true, port, db,
                                            providerURL, env);
    auto migrated = testing::RunBinary({"migrate"}, wd->dir.string());
    EXPECT_NE(migrated.out.find("migrations applied successfully"), std::string::npos) << migrated.out;
    Start();
  }
  void Start() {
    svc = std::make_unique<testing::Spawned>(std::vector<std::string>{}, wd->dir.string());
    EXPECT_TRUE(svc->WaitFor("HTTP server started")) << svc->Output();
    for (int i = 0; i < 500 && !testing::Listening(port); ++i) std::this_thread::sleep_for(10ms);
  }
  testing::Result Stop() {
    auto r = svc->Stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "the log shows the webhook password";
    EXPECT_EQ(r.out.find(kSecret.substr(6)), std::string::npos) << "the log shows the secret";
    return r;
  }
  http::testclient::Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                                  const std::string& headers = "") const {
    http::testclient::Conn c(port);
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
                      "Connection: close\r\n\r\n" + body;
    c.Send(req);
    auto r = c.Read(30s);
    EXPECT_EQ(r.body.find(kPassword), std::string::npos) << target;
    return r;
  }
  void Create(const std::string& name, const std::string& key) const {
    ASSERT_EQ(Call("POST", "/api/profiles", Json{{"name", name}, {"api_key", key}}.dump()).status, 200);
  }
  void Sync() const { ASSERT_EQ(Call("POST", "/api/sync").status, 200); }
  Json Alerts(const std::string& query = "") const {
    return Json::parse(Call("GET", "/api/alerts" + query).body)["edges"];
  }
  void SQL(const std::string& sql) const { pgtest::Admin(sql, db); }
};

// Waits until `ok` holds (deliveries go out on their own loop).
template <class F>
bool Eventually(F ok, std::chrono::milliseconds wait = 10s) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A billing zone in which the month began over 12 hours ago, so that twelve
// hours of samples all fall in it: UTC, or in a month's first hours a zone
// still in the month before.
std::string BillingZoneWellIntoItsMonth() {
  auto now = std::chrono::system_clock::now();
  auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  bool early = now - std::chrono::sys_days(today.year() / today.month() / 1) < 13h;
  return early ? "BILLING__TIMEZONE=Etc/GMT+12\n" : "BILLING__TIMEZONE=UTC\n";
}

Json Account(const std::string& id, double spend, const std::string& limit = "100") {
  return {{"account", id}, {"state", "ACTIVE"}, {"spend", spend}, {"limit", limit}};
}

std::map<std::string, std::string> States(const Json& alerts, const std::string& profile) {
  std::map<std::string, std::string> out;
  for (const auto& a : alerts) {
    if (a["profile"] == profile) out[Json(a["threshold_percent"]).dump()] = a["state"];
  }
  return out;
}

TEST(Alerts, RecordedOnceDeliveredRetriedAndRearmedNextMonth) {
  fakeprovider::Server provider("127.0.0.1", 0,
                                Json{{"keys",
                                      {{"k-once", Account("a-once", 60)},
                                       {"k-three", Account("a-three", 100)},
                                       {"k-retry", Account("a-retry", 55)},
                                       {"k-refused", Account("a-refused", 51)},
                                       {"k-zero", Account("a-zero", 999, "0")}}}});
  Receiver hook(testing::FreePort());
  hook.script["retry"] = {500, 500, 200};
  hook.script["refused"] = {400};
  Service s("main", provider.URL(), hook.port);
  for (const char* name : {"once", "three", "retry", "refused", "zero"}) s.Create(name, std::string("k-") + name);

  for (int i = 0; i < 3; ++i) s.Sync();  // the same figures three times
  ASSERT_TRUE(Eventually([&] { return hook.For("retry").size() == 3 && !hook.For("refused").empty(); }));
  ASSERT_TRUE(Eventually([&] { return States(s.Alerts(), "retry")["50"] == "delivered"; }));
  std::this_thread::sleep_for(300ms);  // nothing more may arrive

  EXPECT_EQ(hook.For("once").size(), 1u);
  auto three = hook.For("three");
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].body["threshold_percent"], 100);
  EXPECT_EQ(hook.For("refused").size(), 1u);
  EXPECT_TRUE(hook.For("zero").empty());

  auto alerts = s.Alerts();
  EXPECT_EQ(States(alerts, "three"),
            (std::map<std::string, std::string>{{"50", "superseded"}, {"80", "superseded"}, {"100", "delivered"}}));
  EXPECT_EQ(States(alerts, "refused"), (std::map<std::string, std::string>{{"50", "failed"}}));
  for (const auto& a : alerts) {
    if (a["profile"] == "retry") {
      EXPECT_EQ(a["attempts"], 3);
    }
    if (a["profile"] == "refused") {
      EXPECT_EQ(a["attempts"], 1);
      EXPECT_EQ(a["last_error"], "HTTP 400: receiver says no");
    }
  }
  // The shape of one listed event, keys in their order.
  auto once = s.Alerts("?profile=once");
  ASSERT_EQ(once.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = once[0].begin(); it != once[0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("id", "profile", "period_start", "threshold_percent", "usage_percent",
                                              "spend_usd", "limit_usd", "fired_at", "state", "attempts", "last_error"));
  EXPECT_EQ(once[0]["last_error"], "");
  EXPECT_THAT(s.Call("GET", "/api/alerts?profile=once").body,
              ::testing::StartsWith("{\"edges\":[{\"id\":\"" + once[0]["id"].get<std::string>() +
                                    "\",\"profile\":\"once\",\"period_start\":\""));

  // Every attempt of one event carries the same id and a valid signature.
  auto retries = hook.For("retry");
  for (const auto& d : retries) {
    EXPECT_EQ(d.id, retries[0].id);
    EXPECT_TRUE(d.verified) << d.signature;
    EXPECT_EQ(d.body["id"], d.id);
  }
  EXPECT_EQ(retries[0].body["type"], "spend.threshold_crossed");
  EXPECT_EQ(retries[0].body["profile"]["account_id"], "a-retry");
  EXPECT_NEAR(retries[0].body["usage_percent"].get<double>(), 55, 1e-9);
  EXPECT_EQ(retries[0].body["limit_usd"], 100);

  // Moved to last month, the crossing fires again.
  s.SQL(
      "UPDATE ALERT_EVENTS SET PERIOD_START = PERIOD_START - interval '1 month' "
      "WHERE PROFILE_ID = (SELECT ID FROM PROFILES WHERE NAME = 'once')");
  s.Sync();
  ASSERT_TRUE(Eventually([&] { return hook.For("once").size() == 2; }));

  auto r = s.Stop();
  int fired = 0, delivered = 0, failed = 0;
  for (const auto& rec : r.Records()) {
    if (rec["msg"] == "alert fired") ++fired;
    if (rec["msg"] == "alert delivered") ++delivered;
    if (rec["msg"] == "alert delivery failed") {
      ++failed;
      EXPECT_EQ(rec["level"], "WARN");
      EXPECT_TRUE(rec.contains("retry") && rec.contains("attempts") && rec.contains("error"));
    }
  }
  EXPECT_EQ(fired, 7);      // once, three x3, retry, refused, and once again
  EXPECT_EQ(delivered, 4);  // once, three, retry, once again
  EXPECT_EQ(failed, 3);     // retry twice, refused once
}

TEST(Alerts, ThresholdsAndTestDeliveryThroughTheAPI) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", {{"k-own", Account("a-own", 30)}}}});
  Receiver hook(testing::FreePort());
  Service s("api", provider.URL(), hook.port);
  s.Create("own", "k-own");

  struct Case {
    std::string body;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"{\"thresholds\":[90, 25, 25]}", 200},
                                         {"{\"thresholds\":[0]}", 400},
                                         {"{\"thresholds\":[1001]}", 400},
                                         {"{\"thresholds\":\"50\"}", 400},
                                         {"{\"thresholds\":[1,2,3,4,5,6,7,8,9,10,11]}", 400},
                                         {"not json", 400}}) {
    auto r = s.Call("PUT", "/api/profiles/own/alerts", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_THAT(r.body, ::testing::StartsWith("{\"error\":{\"message\":\"")) << c.body;
    }
  }
  EXPECT_EQ(s.Call("PUT", "/api/profiles/nobody/alerts", "{\"thresholds\":null}").status, 404);
  s.Sync();  // 30 of 100 crosses its own 25, not the default 50
  ASSERT_TRUE(Eventually([&] { return hook.For("own").size() == 1; }));
  EXPECT_EQ(hook.For("own")[0].body["threshold_percent"], 25);
  EXPECT_EQ(s.Call("PUT", "/api/profiles/own/alerts", "{\"thresholds\":null}").status, 200);

  auto test = s.Call("POST", "/api/alerts/test");
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(test.body, "{\"status\":200}\n");
  std::lock_guard lock(hook.mu);
  EXPECT_EQ(hook.got.back().body["type"], "test");
  EXPECT_TRUE(hook.got.back().verified);
}

TEST(Alerts, TestDeliveryWithoutReceiverOrURL) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", Json::object()}});
  Service refused("refused", provider.URL(), testing::FreePort());
  auto r = refused.Call("POST", "/api/alerts/test");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, ::testing::HasSubstr("http://127.0.0.1:"));  // the address without its user information
  refused.Stop();

  Service none("nourl", provider.URL(), 0);
  r = none.Call("POST", "/api/alerts/test");
  EXPECT_EQ(r.status, 409);
  auto out = none.Stop();
  // Without a URL no delivery loop runs: the shutdown is the one the service always had.
  EXPECT_EQ(out.out.find("alerts.Controller"), std::string::npos);
}

TEST(Alerts, APendingEventSurvivesARestart) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", {{"k-late", Account("a-late", 80)}}}});
  int hookPort = testing::FreePort();
  Service s("restart", provider.URL(), hookPort);
  s.Create("late", "k-late");
  s.Sync();  // nobody listens yet: the first attempt fails and the event stays pending
  ASSERT_TRUE(Eventually([&] { return s.Alerts()[0]["attempts"] == 1; }));
  EXPECT_EQ(s.Alerts()[0]["state"], "pending");
  s.Stop();

  Receiver hook(hookPort);
  s.Start();
  ASSERT_TRUE(Eventually([&] { return hook.For("late").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return s.Alerts()[0]["state"] == "delivered"; }));
  EXPECT_EQ(s.Alerts()[0]["attempts"], 2);  // counted across the restart
  s.Stop();
}

TEST(Alerts, TwoInstancesRecordAndDeliverOnce) {
  fakeprovider::Server provider("127.0.0.1", 0,
                                Json{{"keys", {{"k-a", Account("a-a", 85)}, {"k-b", Account("a-b", 100)}}}});
  Receiver hook(testing::FreePort());
  Service first("twice", provider.URL(), hook.port);
  Service second("twice", provider.URL(), hook.port, "", false);
  first.Create("a", "k-a");
  first.Create("b", "k-b");
  std::thread t([&] { second.Sync(); });
  first.Sync();
  t.join();
  second.Sync();
  ASSERT_TRUE(Eventually([&] { return hook.For("a").size() + hook.For("b").size() >= 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hook.For("a").size(), 1u);
  EXPECT_EQ(hook.For("b").size(), 1u);
  EXPECT_EQ(first.Alerts().size(), 5u);  // a: 50, 80; b: 50, 80, 100
  first.Stop();
  second.Stop();
}

TEST(History, SamplesOnChangeOrHourlyPrunedAndServed) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", {{"k-h", Account("a-h", 10)}}}});
  Service s("history", provider.URL(), 0, "HISTORY__RETENTION_DAYS=30\n" + BillingZoneWellIntoItsMonth());
  s.Create("h", "k-h");
  s.Create("empty", "k-none");  // never synced: no samples, no projection
  auto count = [&] { return Json::parse(s.Call("GET", "/api/history?days=1").body)["edges"][0]["points"].size(); };
  s.Sync();
  s.Sync();  // the same figures within the hour: no new sample
  EXPECT_EQ(count(), 1u);
  provider.SetFixture(Json{{"keys", {{"k-h", Account("a-h", 12)}}}});
  s.Sync();  // changed: a sample
  EXPECT_EQ(count(), 2u);
  s.SQL("UPDATE SPEND_SAMPLES SET SAMPLED_AT = SAMPLED_AT - interval '61 minutes'");
  s.Sync();  // the same figures, but the last sample is over an hour old
  EXPECT_EQ(count(), 3u);

  // Twelve hours of history at $1 an hour: enough for a projection.
  s.SQL("DELETE FROM SPEND_SAMPLES");
  s.SQL(
      "INSERT INTO SPEND_SAMPLES SELECT p.ID, date_trunc('second', now()) - make_interval(hours => 12 - g), g, 1000 "
      "FROM PROFILES p, generate_series(0, 12) g WHERE p.NAME = 'h'");
  s.SQL("INSERT INTO SPEND_SAMPLES SELECT ID, now() - interval '40 days', 1, 1000 FROM PROFILES WHERE NAME = 'h'");
  auto r = s.Call("GET", "/api/history");
  ASSERT_EQ(r.status, 200);
  auto edges = Json::parse(r.body)["edges"];
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["name"], "h");
  EXPECT_EQ(edges[0]["points"].size(), 13u);  // 35 days by default: the 40-day-old sample is left out
  EXPECT_THAT(r.body,
              ::testing::MatchesRegex(
                  R"(\{"edges":\[\{"name":"h","points":\[\{"t":"[0-9T:Z-]+","spend_usd":0,"limit_usd":1000\},.*)"));
  auto proj = edges[0]["projection"];
  ASSERT_TRUE(proj.is_object()) << r.body;
  std::vector<std::string> keys;
  for (auto it = proj.begin(); it != proj.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("period_start", "period_end", "month_end_spend_usd", "limit_reached_at"));
  EXPECT_GT(proj["month_end_spend_usd"].get<double>(), 12);
  EXPECT_EQ(edges[1], Json::parse(R"({"name":"empty","points":[],"projection":null})"));

  auto one = s.Call("GET", "/api/profiles/h/history?days=50");
  EXPECT_EQ(Json::parse(one.body)["edges"].size(), 1u);
  EXPECT_EQ(Json::parse(one.body)["edges"][0]["points"].size(), 14u);
  EXPECT_EQ(s.Call("GET", "/api/profiles/nobody/history").status, 404);
  for (const char* bad : {"0", "401", "-1", "x", "", "3.5"}) {
    auto b = s.Call("GET", std::string("/api/history?days=") + bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, "{\"error\":{\"message\":\"days must be a whole number from 1 to 400\"}}\n") << bad;
  }

  // A restart prunes what is older than the retention (30 days here).
  s.Stop();
  s.Start();
  ASSERT_TRUE(s.svc->WaitFor("\"history pruned\"")) << s.svc->Output();
  EXPECT_EQ(Json::parse(s.Call("GET", "/api/history?days=400").body)["edges"][0]["points"].size(), 13u);
  s.Call("POST", "/api/profiles/h/delete");
  EXPECT_EQ(pgtest::AdminValue("SELECT count(*) FROM SPEND_SAMPLES", s.db), "0");  // removed with the profile
  // The answer made a moment ago is not served again once the profiles changed.
  EXPECT_EQ(Json::parse(s.Call("GET", "/api/history?days=400").body)["edges"],
            Json::parse(R"([{"name":"empty","points":[],"projection":null}])"));
  s.Stop();
}

// The metrics as a scraper reads them: the accounts' gauges from the table
// at each scrape (a deleted account is gone at once), in the text format.
TEST(Operations, MetricsExposition) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", {{"k-prod", Account("a-prod", 417, "500")}}}});
  Service s("metrics", provider.URL(), 0, BillingZoneWellIntoItsMonth());
  s.Create("prod", "k-prod");
  s.Create("odd \"name\"\\", "k-none");  // never synced
  // Twelve hours of spend rising $1 an hour before the sync: it stores a projection.
  s.SQL(
      "INSERT INTO SPEND_SAMPLES SELECT ID, now() - make_interval(hours => 12 - g), 405 + g, 500 "
      "FROM PROFILES, generate_series(0, 11) g WHERE NAME = 'prod'");
  s.Sync();
  std::string projected = pgtest::AdminValue("SELECT PROJECTED_SPEND_USD FROM PROFILES WHERE NAME = 'prod'", s.db);
  EXPECT_GT(std::stod(projected), 417) << projected;
  // Fixed figures for the text; an account whose last sync failed exports no projection.
  s.SQL("UPDATE PROFILES SET PROJECTED_SPEND_USD = 612.5, PROJECTED_UNTIL = now() + interval '1 day'");
  s.SQL("UPDATE PROFILES SET LAST_SYNC = '2026-12-01T00:00:00Z' WHERE NAME = 'prod'");
  s.SQL("UPDATE PROFILES SET LAST_SYNC_ERROR = NULL, LAST_SYNC = NULL WHERE NAME <> 'prod'");
  auto r = s.Call("GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string accounts = r.body.substr(0, r.body.find("# HELP quotarium_sync_runs_total"));
  EXPECT_EQ(accounts,
            "# HELP quotarium_account_spend_usd Spend of the account this month, in USD.\n"
            "# TYPE quotarium_account_spend_usd gauge\n"
            "quotarium_account_spend_usd{account=\"prod\"} 417\n"
            "# HELP quotarium_account_limit_usd Monthly spend limit of the account, in USD.\n"
            "# TYPE quotarium_account_limit_usd gauge\n"
            "quotarium_account_limit_usd{account=\"prod\"} 500\n"
            "# HELP quotarium_account_usage_ratio Spend as a share of the limit (0-1).\n"
            "# TYPE quotarium_account_usage_ratio gauge\n"
            "quotarium_account_usage_ratio{account=\"prod\"} 0.834\n"
            "# HELP quotarium_account_enabled Whether the account is synced (1) or disabled (0).\n"
            "# TYPE quotarium_account_enabled gauge\n"
            "quotarium_account_enabled{account=\"prod\"} 1\n"
            "quotarium_account_enabled{account=\"odd \\\"name\\\"\\\\\"} 1\n"
            "# HELP quotarium_account_last_sync_timestamp_seconds When the account was last synced successfully.\n"
            "# TYPE quotarium_account_last_sync_timestamp_seconds gauge\n"
            "quotarium_account_last_sync_timestamp_seconds{account=\"prod\"} 1796083200\n"
            "# HELP quotarium_account_last_sync_success Whether the account's last sync succeeded.\n"
            "# TYPE quotarium_account_last_sync_success gauge\n"
            "quotarium_account_last_sync_success{account=\"prod\"} 1\n"
            "quotarium_account_last_sync_success{account=\"odd \\\"name\\\"\\\\\"} 0\n"
            "# HELP quotarium_account_projected_spend_usd Projected spend at the end of the month, in USD.\n"
            "# TYPE quotarium_account_projected_spend_usd gauge\n"
            "quotarium_account_projected_spend_usd{account=\"prod\"} 612.5\n");
  EXPECT_THAT(r.body, ::testing::HasSubstr("quotarium_sync_runs_total{trigger=\"manual\",result=\"success\"} 1\n"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("quotarium_provider_requests_total{result=\"success\"} 2\n"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("quotarium_alerts_fired_total 2\n"));  // 50 and 80 of 100
  EXPECT_THAT(r.body, ::testing::HasSubstr("quotarium_build_info{version=\"1.0.0\"} 1\n"));
  EXPECT_THAT(r.body, ::testing::HasSubstr("quotarium_http_requests_total{code=\"2xx\"} "));
  if (std::filesystem::exists("/usr/bin/promtool")) {
    auto file = std::filesystem::temp_directory_path() / "quotarium-metrics.txt";
    std::ofstream(file) << r.body;
    EXPECT_EQ(std::system(("/usr/bin/promtool check metrics < " + file.string() + " >/dev/null").c_str()), 0) << r.body;
  } else {
    ADD_FAILURE() << "promtool is missing (Debian package prometheus)";
  }
  // A projection for a month that has ended is not exported.
  s.SQL("UPDATE PROFILES SET PROJECTED_UNTIL = now() - interval '1 second'");
  EXPECT_EQ(s.Call("GET", "/metrics").body.find("projected"), std::string::npos);
  s.Call("POST", "/api/profiles/prod/delete");
  EXPECT_EQ(s.Call("GET", "/metrics").body.find("account=\"prod\""), std::string::npos);
  s.Stop();
}

TEST(Operations, HealthReadinessAndDraining) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", Json::object()}});
  Service s("health", provider.URL(), 0, "SERVER__SHUTDOWN_DELAY=2s\n");
  EXPECT_EQ(s.Call("GET", "/healthz").body, "ok\n");
  auto ready = s.Call("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"checks\":{\"database\":\"ok\",\"migrations\":\"ok\"}}\n");

  s.SQL("SELECT 1");  // the database goes away for a moment
  pgtest::Admin("ALTER DATABASE " + s.db + " ALLOW_CONNECTIONS false");
  pgtest::Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + s.db + "'");
  auto down = s.Call("GET", "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_THAT(down.body, ::testing::StartsWith("{\"checks\":{\"database\":\""));
  EXPECT_EQ(s.Call("GET", "/healthz").status, 200);  // never touches the database
  pgtest::Admin("ALTER DATABASE " + s.db + " ALLOW_CONNECTIONS true");
  EXPECT_TRUE(Eventually([&] { return s.Call("GET", "/readyz").status == 200; }));
  s.SQL("DELETE FROM schema_migrations WHERE version = (SELECT max(version) FROM schema_migrations)");
  EXPECT_THAT(s.Call("GET", "/readyz").body, ::testing::HasSubstr("\"migrations\":\"at 000"));

  // SIGTERM with a delay: not ready at once, still serving, then the usual shutdown.
  auto signalled = std::chrono::steady_clock::now();
  ::kill(s.svc->Pid(), SIGTERM);
  EXPECT_TRUE(Eventually([&] { return s.Call("GET", "/readyz").status == 503; }, 1500ms));
  EXPECT_EQ(s.Call("GET", "/api/profiles").status, 200);
  auto r = s.Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_THAT(r.Messages(), ::testing::Contains("app shutdown gracefully"));
}

TEST(Operations, AccessControl) {
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", Json::object()}});
  const std::string tokens = "SERVER__AUTH_TOKENS=tok-alpha-123, tok-beta-456\n";
  Service s("auth", provider.URL(), 0,
            tokens + "SERVER__TRUSTED_PROXY_HEADER=X-Forwarded-User\nSERVER__TRUSTED_PROXIES=10.0.0.0/8,127.0.0.1\n");
  Service untrusted("auth2", provider.URL(), 0,
                    tokens + "SERVER__TRUSTED_PROXY_HEADER=X-Forwarded-User\nSERVER__TRUSTED_PROXIES=10.0.0.1\n");
  struct Route {
    std::string method, target;
    bool guarded;
  };
  const std::vector<Route> routes = {{"GET", "/api/profiles", true},
                                     {"POST", "/api/sync", true},
                                     {"GET", "/api/alerts", true},
                                     {"GET", "/metrics", true},
                                     {"GET", "/healthz", false},
                                     {"GET", "/readyz", false},
                                     {"GET", "/", false},
                                     {"GET", "/static/app.js", false}};
  struct Who {
    std::string headers;
    bool allowed;
  };
  const std::vector<Who> who = {{"", false},
                                {"Authorization: Bearer tok-alpha-123\r\n", true},
                                {"Authorization: Bearer tok-beta-456\r\n", true},
                                {"Authorization: Bearer tok-alpha-12\r\n", false},
                                {"Authorization: Bearer tok-alpha-1234\r\n", false},
                                {"Authorization: tok-alpha-123\r\n", false},
                                {"Authorization: Basic dG9rLWFscGhhLTEyMw==\r\n", false},
                                {"X-Forwarded-User: ana\r\n", true}};
  for (const auto& route : routes) {
    for (const auto& w : who) {
      SCOPED_TRACE(route.method + " " + route.target + " with " + w.headers);
      auto r = s.Call(route.method, route.target, "", w.headers);
      bool refused = r.status == 401;
      EXPECT_EQ(refused, route.guarded && !w.allowed) << r.status;
      if (refused) {
        EXPECT_EQ(r.body, "{\"error\":{\"message\":\"unauthorized\"}}\n");
      }
    }
  }
  // The proxy's header counts only from the proxy's address.
  EXPECT_EQ(untrusted.Call("GET", "/api/profiles", "", "X-Forwarded-User: ana\r\n").status, 401);
  EXPECT_EQ(untrusted.Call("GET", "/api/profiles", "", "Authorization: Bearer tok-beta-456\r\n").status, 200);
  for (auto* svc : {&s, &untrusted}) {
    auto r = svc->Stop();
    EXPECT_EQ(r.out.find("tok-alpha"), std::string::npos);
    EXPECT_EQ(r.out.find("tok-beta"), std::string::npos);
    EXPECT_EQ(r.out.find("no access control"), std::string::npos);
  }
}

// Three instances on one database and one schedule: each tick runs once in all.
TEST(Operations, SeveralInstancesSyncEachTickOnce) {
  fakeprovider::Server provider(
      "127.0.0.1", 0,
      Json{{"keys",
            {{"k-1", Account("a-1", 10)},
             {"k-2", {{"account", "a-2"}, {"spend", 5}, {"limit", "100"}, {"quotas", {{"delay_ms", 700}}}}}}}});
  const std::string env = "SCHEDULER__RUN_TIMEOUT=3s\n";
  std::vector<std::unique_ptr<Service>> instances;
  instances.push_back(std::make_unique<Service>("multi", provider.URL(), 0, env));
  for (int i = 0; i < 2; ++i) instances.push_back(std::make_unique<Service>("multi", provider.URL(), 0, env, false));
  instances[0]->Create("one", "k-1");
  instances[0]->Create("two", "k-2");
  for (auto& in : instances) {
    std::ifstream f(in->wd->dir / ".env");
    std::string text(std::istreambuf_iterator<char>(f), {});
    text.replace(text.find("SCHEDULER__CRON=0 0 1 1 *"), 25, "SCHEDULER__CRON=@every 2s");
    std::ofstream(in->wd->dir / ".env") << text;
    in->Stop();
  }
  for (auto& in : instances) in->Start();
  auto fetches = [&](const std::string& account) {
    size_t n = 0;
    for (const auto& r : provider.Requests()) n += r.target == "/v1/accounts/" + account + "/quotas";
    return n;
  };
  std::this_thread::sleep_for(10s);
  // Kill the instance running the current tick, if one is running now.
  std::string holder = pgtest::AdminValue(
      "SELECT CLAIMED_BY FROM SYNC_RUNS WHERE FINISHED_AT IS NULL ORDER BY CLAIMED_AT DESC LIMIT 1", instances[0]->db);
  for (auto& in : instances) {
    if (!holder.empty() && holder.ends_with(":" + std::to_string(in->svc->Pid()))) {
      ::kill(in->svc->Pid(), SIGKILL);
      in->svc.reset();
    }
  }
  std::this_thread::sleep_for(10s);
  for (auto& in : instances) {
    if (in->svc) in->Stop();
  }
  auto rows = std::stoul(pgtest::AdminValue("SELECT count(*) FROM SYNC_RUNS", instances[0]->db));
  auto finished =
      std::stoul(pgtest::AdminValue("SELECT count(*) FROM SYNC_RUNS WHERE FINISHED_AT IS NOT NULL", instances[0]->db));
  auto distinct = std::stoul(pgtest::AdminValue("SELECT count(DISTINCT CLAIMED_BY) FROM SYNC_RUNS", instances[0]->db));
  EXPECT_GE(finished, 6u);  // about one tick in two seconds over twenty
  EXPECT_GE(distinct, 1u);
  for (const char* account : {"a-1", "a-2"}) {
    SCOPED_TRACE(account);
    EXPECT_LE(fetches(account), rows);  // never twice for one tick, a killed tick not repeated
    EXPECT_GE(fetches(account), finished);
  }
}

// With SCHEDULER__SYNC_CONCURRENCY the accounts of one sync are fetched side
// by side: every outcome is stored and logged, and "sync completed" comes last.
TEST(Sync, AccountsSideBySide) {
  Json keys;
  for (int i = 0; i < 12; ++i) {
    keys["k-" + std::to_string(i)] = {
        {"account", "a-" + std::to_string(i)}, {"spend", i}, {"limit", "100"}, {"quotas", {{"delay_ms", 400}}}};
  }
  keys["k-denied"] = {
      {"account", "a-denied"},
      {"quotas",
       {{"status", 412}, {"body", {{"error", {{"message", "Account a-denied is suspended"}}}}}, {"delay_ms", 400}}}};
  fakeprovider::Server provider("127.0.0.1", 0, Json{{"keys", keys}});
  Service s("sidebyside", provider.URL(), 0, "SCHEDULER__SYNC_CONCURRENCY=8\n");
  for (int i = 0; i < 12; ++i) s.Create("p" + std::to_string(i), "k-" + std::to_string(i));
  s.Create("denied", "k-denied");
  auto started = std::chrono::steady_clock::now();
  s.Sync();
  // Thirteen answers of 400 ms: 5.2 s one after another, two rounds of eight side by side.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  const Json profiles = Json::parse(s.Call("GET", "/api/profiles").body);
  ASSERT_EQ(profiles["edges"].size(), 13u);
  for (const auto& p : profiles["edges"]) {
    SCOPED_TRACE(p.dump());
    if (p["name"] == "denied") {
      EXPECT_EQ(p["last_sync_error"], "SUSPENDED");
    } else {
      EXPECT_EQ(p["monthly_spend_usd"], std::stoi(p["name"].get<std::string>().substr(1)));
      EXPECT_EQ(p["last_sync_error"], "");
    }
  }
  auto out = s.Stop().out;
  size_t completed = out.find("\"sync completed\"");
  ASSERT_NE(completed, std::string::npos) << out;
  size_t ok = 0;
  for (size_t at = out.find("\"sync ok\""); at != std::string::npos; at = out.find("\"sync ok\"", at + 1)) {
    EXPECT_LT(at, completed);
    ++ok;
  }
  EXPECT_EQ(ok, 12u);
  EXPECT_LT(out.find("\"sync failed\""), completed);
}

}  // namespace
}  // namespace quotarium
