// The executable against a real database, as an operator runs it: the
// migrate command and the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/quotarium/run_binary.hpp"
#include "platform/http/testclient.hpp"
#include "platform/sql/pgtest.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium {
namespace {

namespace fs = std::filesystem;
namespace pgtest = platform::sql::pgtest;
using ::testing::ElementsAre;
using testing::RunBinary;

using testing::FreePort;
using testing::Listening;
using testing::WorkDir;

TEST(Migrate, AppliesOnceThenFindsNothingPending) {
  // A fresh work directory pointed at the test database; the next test shows that when the third
  // argument is false, ./migrations is absent.
  WorkDir wd("migrate", pgtest::HostPort(), true, 8080, pgtest::DB().name);
  auto first = RunBinary({"migrate"}, wd.dir.string());
  EXPECT_EQ(first.status, 0);
  std::vector<std::string> versions;
  // The expected versions come from the source tree rather than a fixed list, so adding a
  // migration file needs no change here.
  for (const auto& f : fs::directory_iterator(fs::path(QUOTARIUM_SOURCE_DIR) / "migrations")) {
    std::string name = f.path().filename().string();
    // Strips the seven characters of ".up.sql", so "0001_create_profiles.up.sql" becomes the
    // version "0001_create_profiles".
    if (name.ends_with(".up.sql")) versions.push_back(name.substr(0, name.size() - 7));
  }
  // directory_iterator yields files in no set order; sorting gives the order the log records are
  // expected in, one per migration.
  std::sort(versions.begin(), versions.end());
  auto records = first.Records();
  // One "migration applied" record per version plus the closing summary, so three migration files
  // mean four records.
  ASSERT_EQ(records.size(), versions.size() + 1) << first.out;
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(records[i]["msg"], "migration applied");
    EXPECT_EQ(records[i]["version"], versions[i]);
  }
  EXPECT_EQ(records.back()["msg"], "migrations applied successfully");
  // Guards against an empty or wrong directory scan, which would otherwise let the loop above pass
  // vacuously.
  EXPECT_EQ(versions.front(), "0001_create_profiles");

  // Run on the same database again: the applied versions are remembered, so nothing is reapplied.
  auto second = RunBinary({"migrate"}, wd.dir.string());
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.Messages(), ElementsAre("no pending migrations", "migrations applied successfully"));
}

TEST(Migrate, FailuresAreOneRecordEach) {
  // Nothing is expected to answer on port 1, so the connection attempt in the database ping fails
  // at once.
  WorkDir unreachable("unreachable", "127.0.0.1:1");
  auto r = RunBinary({"migrate"}, unreachable.dir.string());
  EXPECT_EQ(r.status, 0);
  // A failed migrate writes only its error record, with no closing summary, and still exits 0.
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "zarnpostgres.New");
  // Only the prefix is checked, because the socket error text after it depends on the platform.
  EXPECT_THAT(r.Records()[0]["error"].get<std::string>(), ::testing::StartsWith("pg.Ping: pg.underlying.Ping: "));

  WorkDir noDir("nodir", pgtest::HostPort(), false, 8080, pgtest::DB().name);
  r = RunBinary({"migrate"}, noDir.dir.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.Records().size(), 1u) << r.out;
  EXPECT_EQ(r.Records()[0]["msg"], "zarnmigration.New");
  // The migrations directory is resolved relative to the working directory, which is why the
  // process is run inside the work directory.
  EXPECT_EQ(r.Records()[0]["error"], "zarnmigration.New: os.ReadDir: open ./migrations: no such file or directory");
}

TEST(Service, UnreachableDatabaseLogsBuildFailedAndListensNowhere) {
  int port = FreePort();
  // An unreachable database with a real free port, so the check below can tell whether the HTTP
  // server ever bound it.
  WorkDir wd("service-nodb", "127.0.0.1:1", true, port);
  auto r = RunBinary({}, wd.dir.string());
  EXPECT_EQ(r.status, 0);
  // The build failure is the only record: no "HTTP server started" and no shutdown sequence follow
  // it.
  EXPECT_THAT(r.Messages(), ElementsAre("build failed")) << r.out;
  EXPECT_THAT(r.Records()[0]["error"].get<std::string>(), ::testing::StartsWith("zarnpostgres.New: "));
  EXPECT_FALSE(Listening(port));
}

// The whole service: API over HTTP, the provider behind it, PostgreSQL under it.
TEST(Service, ServesTheAPIEndToEndAndShutsDownInOrder) {
  // Each service test uses its own database, dropped and recreated so a run that was cut short
  // earlier leaves nothing behind.
  const std::string db = pgtest::DB().name + "_service";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  // Port 0 lets the system choose the fake provider's port; its URL reaches the service through
  // the work directory's settings.
  fakeprovider::Server provider("127.0.0.1", 0, nlohmann::json::parse(R"({"keys": {
      "fw-key-acme-0123456789": {"account": "acme", "state": "ACTIVE", "spend": 42.5, "limit": "100"},
      "fw-key-odd-9876543210": {"account": "odd", "state": "ACTIVE", "spend": 1, "limit": "3"}}})"));
  int port = FreePort();
  WorkDir wd("service", pgtest::HostPort(), true, port, db, provider.URL());
  // The schema must exist before the service starts; only the last message is checked here, since
  // the migrate test covers the rest.
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");

  testing::Spawned svc({}, wd.dir.string());
  // The log line can come slightly before the socket accepts, so the next line polls up to 200 ×
  // 10 ms = 2 s.
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Every response is checked for the key field and for any key text, so no endpoint can echo a
  // stored API key.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = platform::http::testclient::Do(port, method, target, body);
    EXPECT_EQ(r.body.find("api_key"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("fw-key"), std::string::npos) << target;
    return r;
  };
  auto list = [&] { return nlohmann::json::parse(call("GET", "/api/profiles").body)["edges"]; };

  // A name made to break paths and markup: quotes, angle brackets, an ampersand and a slash.
  const std::string odd = "q\"<&>/x";  // quotes, markup characters and a slash
  // The percent-encoded form of the name above, byte for byte, so the encoded slash stays one path
  // segment instead of splitting the route.
  const std::string oddPath = "q%22%3C%26%3E%2Fx";
  EXPECT_EQ(call("POST", "/api/profiles", R"({"name":"acme","api_key":"fw-key-acme-0123456789"})").status, 200);
  EXPECT_EQ(
      call("POST", "/api/profiles", nlohmann::json{{"name", odd}, {"api_key", "fw-key-odd-9876543210"}}.dump()).status,
      200);
  auto before = list();
  ASSERT_EQ(before.size(), 2u);
  // The odd name must come back exactly as posted, with no escaping left in the stored value.
  EXPECT_EQ(before[1]["name"], odd);
  // No sync has run yet, so last_sync is null rather than an empty string or a zero time.
  EXPECT_TRUE(before[0]["last_sync"].is_null());

  // A manual sync asks the fake provider for each profile's spend and limit.
  EXPECT_EQ(call("POST", "/api/sync").status, 200);
  auto after = list();
  // The provider's limit arrives as the string "100"; 42.5 spent of 100 gives a usage of 42.5
  // percent.
  EXPECT_EQ(after[0]["monthly_spend_usd"], 42.5);
  EXPECT_EQ(after[0]["usage_percent"], 42.5);
  // An RFC 3339 timestamp with whole seconds, ending either in Z or in a ±hh:mm offset.
  EXPECT_THAT(
      after[0]["last_sync"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"));

  // After the odd profile is toggled, only acme is listed under quotas.
  EXPECT_EQ(call("POST", "/api/profiles/" + oddPath + "/toggle").status, 200);
  auto quotas = nlohmann::json::parse(call("GET", "/api/quotas").body)["edges"];
  ASSERT_EQ(quotas.size(), 1u);
  EXPECT_EQ(quotas[0]["name"], "acme");
  EXPECT_EQ(call("POST", "/api/profiles/" + oddPath + "/delete").status, 200);
  EXPECT_EQ(list().size(), 1u);

  auto missing = call("POST", "/api/profiles/nobody/toggle");
  EXPECT_EQ(missing.status, 404);
  // A missing name answers 404, and the message carries the wrapped error chain down to the name
  // asked for.
  EXPECT_EQ(missing.body,
            "{\"error\":{\"message\":\"svc.repo.GetByName: r.Profile.GetByName: profile not found: "
            "nobody\"}}\n");
  // An empty body is not valid JSON, so the create is refused with 400 before anything is stored.
  auto bad = call("POST", "/api/profiles", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":{\"message\":\"invalid JSON\"}}\n");
  // A read on a write-only route answers 405, and the Allow header names the one method that route
  // takes.
  auto wrongMethod = call("GET", "/api/sync");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.Header("allow"), "POST");
  // Unknown paths get the plain-text 404 body, not the JSON error form the API routes use.
  EXPECT_EQ(call("GET", "/api/nothing").body, "404 page not found\n");

  // A database that goes away answers 500 with the fixed text.
  pgtest::Admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  // Ending the existing backends kills the service's pooled connections, and the ALTER above stops
  // them from reconnecting.
  pgtest::Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db + "'");
  auto down = call("GET", "/api/profiles");
  EXPECT_EQ(down.status, 500);
  // The database error itself stays out of the answer; the client sees only the fixed message.
  EXPECT_EQ(down.body, "{\"error\":{\"message\":\"failed to load profiles\"}}\n");
  pgtest::Admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
  // Once connections are allowed again the service recovers on its own, without a restart.
  EXPECT_EQ(call("GET", "/api/profiles").status, 200);

  // SIGTERM starts the graceful shutdown; the returned output holds every log record from start to
  // exit.
  auto r = svc.Stop(SIGTERM);
  EXPECT_EQ(r.status, 0);
  auto messages = r.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "app built successfully"), 1);
  // Gives a message's index, or the list size when it is absent, which makes a missing message
  // fail the ordering checks.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("app built successfully"), at("HTTP server started"));
  // The shutdown in order; the polling loop's own "scheduler stopped" may come at any point after
  // its Stop.
  std::vector<std::string> shutdown(messages.begin() + at("shutting down"), messages.end());
  // Removed because the scheduler's loop logs this whenever its thread ends, not at a fixed place
  // in the sequence.
  std::erase(shutdown, "scheduler stopped");
  EXPECT_THAT(shutdown, ElementsAre("shutting down", "stopping app", "stopping worker '*zarnhttpserver.Server'",
                                    "HTTP server stopping", "stopping worker '*scheduler.Controller'",
                                    "stopping closer 'main.closerAdapter'", "app shutdown gracefully"))
      << r.out;
  // Not even the whole log may contain a key, including the records from the creates and the sync.
  EXPECT_EQ(r.out.find("fw-key"), std::string::npos);
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// Browsers mark requests from other pages; those may read but not write.
TEST(Service, RefusesWritesFromOtherSites) {
  const std::string db = pgtest::DB().name + "_crosssite";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  fakeprovider::Server provider("127.0.0.1", 0, nlohmann::json::parse(R"({"keys": {
      "fw-key-acme-0123456789": {"account": "acme", "state": "ACTIVE", "spend": 42.5, "limit": "100"},
      "fw-key-evil-0123456789": {"account": "evil", "state": "ACTIVE", "spend": 1, "limit": "100"}}})"));
  int port = FreePort();
  WorkDir wd("crosssite", pgtest::HostPort(), true, port, db, provider.URL());
  // Same setup as the end-to-end test: a fresh database, migrations, then the service, waiting
  // until its port accepts.
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");
  testing::Spawned svc({}, wd.dir.string());
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto call = [&](const std::string& method, const std::string& target, const std::string& headers,
                  const std::string& body = "") {
    return platform::http::testclient::Do(port, method, target, body, headers);
  };
  // Seeded without any origin headers, a form that the checks below show is let through.
  ASSERT_EQ(call("POST", "/api/profiles", "", R"({"name":"acme","api_key":"fw-key-acme-0123456789"})").status, 200);
  auto table = [&] { return call("GET", "/api/profiles", "").body; };
  // Snapshot of the table, compared after the refused writes to prove none of them changed
  // anything.
  const std::string before = table();

  // The test client addresses its requests to Host "test".
  const std::vector<std::string> foreign = {
      "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
      "Origin: http://evil.example\r\n",
      "Sec-Fetch-Site: cross-site\r\n",
      "Origin: http://test:8081\r\nSec-Fetch-Site: same-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
      "Origin: null\r\n",
      "Origin: http://test.evil.example\r\nSec-Fetch-Site: same-origin\r\n",
  };
  // Every write route, including a create whose key exists at the provider, so a create that got
  // through would show up.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"/api/profiles/acme/toggle", ""},
      {"/api/profiles/acme/delete", ""},
      {"/api/sync", ""},
      {"/api/profiles", R"({"name":"planted","api_key":"fw-key-evil-0123456789"})"},
  };
  for (const auto& headers : foreign) {
    for (const auto& [target, body] : writes) {
      SCOPED_TRACE(headers + target);
      // text/plain is a type a browser can send from another site without a preflight, so the
      // refusal must not depend on the content type.
      auto r = call("POST", target, headers + "Content-Type: text/plain\r\n", body);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"error\":{\"message\":\"cross-site request refused\"}}\n");
    }
    // Reads are answered whatever the origin.
    EXPECT_EQ(call("GET", "/api/profiles", headers).status, 200) << headers;
  }
  EXPECT_EQ(table(), before);
  // Only the seeding create called the provider; refused creates are stopped before any provider
  // call.
  EXPECT_TRUE(provider.Requests().size() == 1u) << "only the first create reached the provider";

  // The page's own requests, and requests with neither header, go through.
  const std::string own = "Origin: http://test\r\nSec-Fetch-Site: same-origin\r\n";
  // An Origin that matches the Host together with same-origin is the page's own request, and every
  // write passes.
  EXPECT_EQ(call("POST", "/api/profiles", own, R"({"name":"b","api_key":"fw-key-evil-0123456789"})").status, 200);
  EXPECT_EQ(call("POST", "/api/profiles/b/toggle", own).status, 200);
  EXPECT_EQ(call("POST", "/api/sync", own).status, 200);
  EXPECT_EQ(call("POST", "/api/profiles/b/delete", own).status, 200);
  // Sec-Fetch-Site "none" marks a request the user started directly, and it is allowed.
  EXPECT_EQ(call("POST", "/api/profiles/acme/toggle", "Sec-Fetch-Site: none\r\n").status, 200);
  // With neither header present the request is not treated as coming from a browser page on
  // another site.
  EXPECT_EQ(call("POST", "/api/profiles/acme/toggle", "").status, 200);

  auto r = svc.Stop(SIGTERM);
  int refused = 0;
  for (const auto& rec : r.Records()) {
    if (rec["msg"] != "cross-site request refused") continue;
    ++refused;
    EXPECT_EQ(rec["level"], "WARN");
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_TRUE(rec.contains("path") && rec.contains("origin"));
  }
  // Each refusal is logged once: 7 header sets times 4 writes gives 28 warning records.
  EXPECT_EQ(refused, static_cast<int>(foreign.size() * writes.size()));
  EXPECT_EQ(r.out.find("fw-key"), std::string::npos);
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// SIGTERM while a request waits on a slow provider: the server gives up after
// its limit, the request's wait is cut short, and the process still runs its
// whole shutdown and exits 0, without touching anything it has destroyed.
TEST(Service, SigtermWithARequestPastTheShutdownLimitExitsCleanly) {
  const std::string db = pgtest::DB().name + "_slowstop";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  fakeprovider::Server provider("127.0.0.1", 0, nlohmann::json::parse(R"({"keys": {
      "fw-key-slow-0123456789": {"account": "slow", "accounts": {"delay_ms": 14000}}}})"));
  int port = FreePort();
  WorkDir wd("slowstop", pgtest::HostPort(), true, port, db, provider.URL());
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");
  testing::Spawned svc({}, wd.dir.string());
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // A raw connection keeps the create in flight while the test sends the signal, since a blocking
  // call here would wait for it.
  platform::http::testclient::Conn client(port);
  const std::string body = R"({"name":"slow","api_key":"fw-key-slow-0123456789"})";
  client.Send("POST /api/profiles HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  // One second lets the request reach the service and start waiting on the provider before
  // SIGTERM.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto signalled = std::chrono::steady_clock::now();
  auto r = svc.Stop(SIGTERM);
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(r.status, 0) << r.out;  // not a death by signal
  // Exit within 8 s, well short of the 14 s delay, so the process did not wait the request out.
  EXPECT_LT(took, std::chrono::seconds(8));
  auto messages = r.Messages();
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  // The stop message must be present before slicing from it; without this check, at() would give
  // the end and the slice would be empty.
  ASSERT_LT(at("HTTP server stopping"), static_cast<long>(messages.size())) << r.out;
  // The shutdown's own records in order; the cancelled request's records may come between or after them.
  const std::vector<std::string> sequence = {"HTTP server stopping", "stopping worker '*zarnhttpserver.Server'",
                                             "stopping worker '*scheduler.Controller'",
                                             "stopping closer 'main.closerAdapter'", "app shutdown gracefully"};
  std::vector<std::string> shutdown(messages.begin() + at("HTTP server stopping"), messages.end());
  // Keeps only the shutdown's own messages, since the cancelled request's records may fall
  // anywhere among them.
  std::erase_if(shutdown, [&](const std::string& m) { return std::ranges::find(sequence, m) == sequence.end(); });
  EXPECT_EQ(shutdown, sequence) << r.out;
  for (const auto& rec : r.Records()) {
    // If the HTTP worker reports an error, it must be the deadline: the server gave up on the open
    // request.
    if (rec["msg"] == "stopping worker '*zarnhttpserver.Server'" && rec["level"] == "ERROR") {
      EXPECT_EQ(rec["error"], "zarnhttpserver: shutdown: context deadline exceeded");
    }
  }
  // The deadline error must appear at least once, which proves the shutdown limit was actually
  // reached.
  EXPECT_NE(r.out.find("\"error\":\"zarnhttpserver: shutdown: context deadline exceeded\""), std::string::npos);
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// The dashboard's files as a browser meets them: policy headers on every
// answer, tags and revalidation, gzip, ranges of the plain form, and the
// module folder reached with or without its slash.
TEST(Service, DashboardFilesAndHeaders) {
  const std::string db = pgtest::DB().name + "_files";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  int port = FreePort();
  WorkDir wd("files", pgtest::HostPort(), true, port, db);
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");
  testing::Spawned svc({}, wd.dir.string());
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return platform::http::testclient::Do(port, "GET", target, "", headers);
  };

  // The policy headers must be on every kind of answer: pages, assets, API data, a 404 and a
  // redirect.
  for (const char* target : {"/", "/static/app.js", "/static/app.css", "/api/profiles", "/nothing", "/static"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.Header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
  }

  auto moved = get("/static");
  EXPECT_EQ(moved.status, 301);
  // A relative Location, so the redirect keeps working behind a path prefix.
  EXPECT_EQ(moved.Header("location"), "static/");  // relative: resolves to /static/
  auto listing = get("/static/");
  EXPECT_EQ(listing.status, 200);
  // The folder with its slash answers a listing that links the assets by relative name.
  EXPECT_NE(listing.body.find("<a href=\"app.css\">"), std::string::npos);

  for (const char* target : {"/", "/static/app.css", "/static/profiles.js"}) {
    SCOPED_TRACE(target);
    auto plain = get(target);
    ASSERT_EQ(plain.status, 200);
    std::string tag = plain.Header("etag");
    // A quoted tag of 16 hex digits; no-cache below makes the browser revalidate with it on each
    // use.
    EXPECT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{16}\""));
    EXPECT_EQ(plain.Header("cache-control"), "no-cache");
    EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");
    EXPECT_EQ(plain.Header("content-encoding"), "");
    // Sending the tag back answers 304 with an empty body.
    auto again = get(target, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    // A tag that matches nothing gets the full 200 answer.
    EXPECT_EQ(get(target, "If-None-Match: \"0000000000000000\"\r\n").status, 200);

    // gzip is chosen even though br is listed first and gzip has a lower weight.
    auto gz = get(target, "Accept-Encoding: br, gzip;q=0.8\r\n");
    EXPECT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("content-encoding"), "gzip");
    // The compressed body must be smaller and begin with the gzip magic bytes.
    EXPECT_LT(gz.body.size(), plain.body.size());
    EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
    // A weight of 0 refuses gzip, so the plain body is served.
    EXPECT_EQ(get(target, "Accept-Encoding: gzip;q=0\r\n").Header("content-encoding"), "");
    // The compressed variant has its own tag, and that tag revalidates to 304.
    EXPECT_EQ(get(target, "Accept-Encoding: gzip\r\nIf-None-Match: " + gz.Header("etag") + "\r\n").status, 304);

    // A range request is answered from the uncompressed bytes even when gzip is accepted: bytes
    // 0–9 are the first 10 bytes of the plain body.
    auto range = get(target, "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, plain.body.substr(0, 10));
  }
  EXPECT_EQ(svc.Stop(SIGTERM).status, 0);
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// SIGTERM while a scheduled sync waits on a slow provider: the scheduler does
// not wait for it, the shutdown runs to its end and the process exits 0; the
// sync's thread, still running, owns what it touches.
TEST(Service, SigtermDuringAScheduledSyncExitsCleanly) {
  const std::string db = pgtest::DB().name + "_syncstop";
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  pgtest::Admin("CREATE DATABASE " + db);
  fakeprovider::Server provider("127.0.0.1", 0, nlohmann::json::parse(R"({"keys": {
      "fw-key-slow-0123456789": {"account": "slow", "quotas": {"delay_ms": 20000}}}})"));
  int port = FreePort();
  WorkDir wd("syncstop", pgtest::HostPort(), true, port, db, provider.URL());
  {
    std::ifstream in(wd.dir / ".env");
    std::string env(std::istreambuf_iterator<char>(in), {});
    // Swaps the 25-character yearly schedule line for a sync every second, so a sync starts while
    // the service is up.
    env.replace(env.find("SCHEDULER__CRON=0 0 1 1 *"), 25, "SCHEDULER__CRON=@every 1s");
    std::ofstream(wd.dir / ".env") << env;
  }
  ASSERT_EQ(RunBinary({"migrate"}, wd.dir.string()).Messages().back(), "migrations applied successfully");
  testing::Spawned svc({}, wd.dir.string());
  ASSERT_TRUE(svc.WaitFor("HTTP server started")) << svc.Output();
  for (int i = 0; i < 200 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(platform::http::testclient::Do(port, "POST", "/api/profiles",
                                           R"({"name":"slow","api_key":"fw-key-slow-0123456789"})")
                .status,
            200);
  auto quotasAsked = [&] {
    for (const auto& r : provider.Requests()) {
      if (r.target.ends_with("/quotas")) return true;
    }
    return false;
  };
  // Polls up to 500 × 10 ms = 5 s until a sync is waiting on the provider's delayed quotas answer.
  for (int i = 0; i < 500 && !quotasAsked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(quotasAsked());

  auto signalled = std::chrono::steady_clock::now();
  auto r = svc.Stop(SIGTERM);
  // Exit within 9 s, far short of the 20 s delay, so the shutdown did not wait for the sync.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(9));
  EXPECT_EQ(r.status, 0) << r.out;
  auto messages = r.Messages();
  // The closers still ran, even with the sync's thread still blocked.
  EXPECT_THAT(messages, ::testing::Contains("stopping closer 'main.closerAdapter'"));
  EXPECT_THAT(messages, ::testing::Contains("app shutdown gracefully")) << r.out;
  pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

// A process short of descriptors cannot start; it says so plainly and exits
// 0 before anything starts, instead of dying of an uncaught exception.
TEST(Service, TooFewDescriptorsIsAReportedFailure) {
  int port = FreePort();
  WorkDir wd("fds", pgtest::HostPort(), true, port, pgtest::DB().name);
  // Each limit is below the 32 descriptors the service needs, so every run must fail the same way.
  for (int limit : {5, 8, 20, 34}) {
    SCOPED_TRACE("descriptors: " + std::to_string(limit));
    // The fourth argument is the descriptor limit the child process is started with.
    testing::Spawned svc({}, wd.dir.string(), {}, limit);
    auto status = svc.Exited(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << svc.Output();
    EXPECT_EQ(*status, 0) << svc.Output();
    testing::Result r{svc.Output(), *status};
    auto records = r.Records();
    // The check happens before the service logs anything, so the single record is the start
    // failure.
    ASSERT_EQ(records.size(), 1u) << r.out;
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], "start failed");
    EXPECT_THAT(records[0]["error"].get<std::string>(),
                ::testing::MatchesRegex("too few file descriptors: [0-9]+ free, 32 needed \\(raise the limit: "
                                        "ulimit -n, LimitNOFILE\\)"));
    // Nothing was bound, so the failure came before the HTTP server started.
    EXPECT_FALSE(Listening(port));
  }
}

}  // namespace
}  // namespace quotarium
