// The built service under hostile clients, load, shutdown and provider
// faults, against its own database on the test PostgreSQL and the fake
// provider. Every record it logs is checked for the API keys and the
// database password it was given.
//
// QUOTARIUM_LONG=1 (scripts/test --long) runs the long forms: the load for
// 60 s at 200 connections and the provider faults through the scheduled sync.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quotarium/run_binary.hpp"
#include "platform/http/testclient.hpp"
#include "platform/json/parse.hpp"
#include "platform/sql/pgtest.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium {
namespace {

namespace pgtest = platform::sql::pgtest;
namespace tc = platform::http::testclient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "pw-system-5ecret";  // the database accepts anything; it must never be shown

bool Long() {
  const char* v = std::getenv("QUOTARIUM_LONG");
  return v && std::string(v) == "1";
}

std::string KeyFor(int i) { return "fw-system-key-" + std::to_string(100000 + i); }

// The service on a fresh database, with `profiles` accounts at the fake
// provider (faults added per key by the caller).
struct Service {
  std::string db;
  fakeprovider::Server provider;
  int port;
  std::unique_ptr<testing::WorkDir> wd;
  std::unique_ptr<testing::Spawned> svc;
  std::vector<std::string> secrets = {kPassword};

  // `host` empty: a fresh database on the test server; else the "postgres" database there.
  Service(const std::string& name, platform::json::Value keys, const std::string& extraEnv = "",
          const std::string& host = "")
      : db(host.empty() ? pgtest::DB().name + "_" + name : "postgres"),
        provider("127.0.0.1", 0, platform::json::Value{{"keys", keys}}),
        port(testing::FreePort()) {
    for (auto it = keys.begin(); it != keys.end(); ++it) secrets.push_back(it.key());
    if (host.empty()) {
      pgtest::Admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      pgtest::Admin("CREATE DATABASE " + db);
    }
    wd = std::make_unique<testing::WorkDir>("system-" + name, host.empty() ? pgtest::HostPort() : host, true, port, db,
                                            provider.URL(), "DATABASE__PASSWORD=" + kPassword + "\n" + extraEnv);
    auto migrated = testing::RunBinary({"migrate"}, wd->dir.string());
    EXPECT_NE(migrated.out.find("migrations applied successfully"), std::string::npos) << migrated.out;
    svc = std::make_unique<testing::Spawned>(std::vector<std::string>{}, wd->dir.string());
    EXPECT_TRUE(svc->WaitFor("HTTP server started")) << svc->Output();
    for (int i = 0; i < 500 && !testing::Listening(port); ++i) std::this_thread::sleep_for(10ms);
  }

  ~Service() { CheckLogs(svc->Output()); }

  void CheckLogs(const std::string& out) const {
    for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "the log shows " << s;
  }

  tc::Response Call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto r = tc::Do(port, method, target, body);
    for (const auto& s : secrets) EXPECT_EQ(r.body.find(s), std::string::npos) << target << " shows " << s;
    return r;
  }

  void Create(int i) const {
    auto body = platform::json::Text({{"name", "p" + std::to_string(i)}, {"api_key", KeyFor(i)}});
    ASSERT_EQ(Call("POST", "/api/profiles", body).status, 200) << i;
  }

  platform::json::Value Profiles() const {
    auto r = Call("GET", "/api/profiles");
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = platform::json::Parse(r.body);
    return doc ? (*doc)["edges"] : platform::json::Value::array();
  }
};

platform::json::Value Healthy(int i, double spend = 10) {
  return {{"account", "acct" + std::to_string(i)}, {"state", "ACTIVE"}, {"spend", spend}, {"limit", "100"}};
}

TEST(Secrets, ABuildFailureShowsNeitherPasswordNorKey) {
  testing::WorkDir wd("system-nodb", "127.0.0.1:1", true, testing::FreePort(), "quotarium", "http://127.0.0.1:1",
                      "DATABASE__PASSWORD=" + kPassword + "\n");
  auto r = testing::RunBinary({}, wd.dir.string());
  EXPECT_NE(r.out.find("build failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  auto m = testing::RunBinary({"migrate"}, wd.dir.string());
  EXPECT_EQ(m.out.find(kPassword), std::string::npos) << m.out;
}

// Slow senders, idle crowds, oversized and malformed requests: each is
// answered or closed, and a well-behaved client is served at once throughout.
TEST(Hostile, BrokenClientsNeverStallOthers) {
  Service s("hostile", {{KeyFor(0), Healthy(0)}});
  s.Create(0);
  auto prompt = [&] {
    auto start = Clock::now();
    auto r = s.Call("GET", "/api/profiles");
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(Clock::now() - start, 1s);
  };

  // A thousand connections that say nothing, and twenty that send a header a byte at a time.
  std::vector<std::unique_ptr<tc::Conn>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<tc::Conn>(s.port));
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back([&] {
      tc::Conn c(s.port);
      std::string req = "GET /api/profiles HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'a');
      for (char ch : req) {
        if (done) return;
        c.Send(std::string(1, ch));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (int i = 0; i < 10; ++i) prompt();

  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: closing without an answer is also fine
  } cases[] = {
      {"header too large", "GET /api/profiles HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n",
       431},
      {"body over the server's limit", "POST /api/profiles HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n",
       413},
      {"API body over its limit",
       "POST /api/profiles HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, ' '), 413},
      {"unknown method", "BREW /api/profiles HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"not a request", "GARBAGE\r\n\r\n", 400},
      {"target without a slash", "GET profiles HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"malformed escape", "GET /api/profiles/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tc::Conn conn(s.port);
    conn.Send(c.request);
    try {
      auto r = conn.Read(5s);
      EXPECT_EQ(r.status, c.status);
    } catch (const std::exception&) {
      EXPECT_TRUE(conn.ClosedWithin(5s)) << "neither answered nor closed";
    }
    prompt();
  }

  // Pipelined requests are answered in order on the one connection.
  tc::Conn pipe(s.port);
  pipe.Send(
      "GET /api/profiles HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /static/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(pipe.Read().status, 200);
  EXPECT_EQ(pipe.Read().status, 404);
  EXPECT_EQ(pipe.Read().status, 200);

  done = true;
  for (auto& t : slow) t.join();
  idle.clear();
  prompt();
}

// Clients that keep one connection each and loop over a mix of requests.
// Connection i toggles profile i (modulo their number): concurrent toggles of
// one profile are not serialised by the service (the later write wins).
struct Load {
  std::atomic<long> ok{0}, failed{0};
  std::array<std::atomic<long>, 64> toggled{};  // answered toggles per profile
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  void Start(int port, int connections, int profiles) {
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([this, port, i, profiles] {
        std::unique_ptr<tc::Conn> c;
        for (long n = 0; !stop; ++n) {
          std::string target, method = "GET";
          int profile = i % profiles;  // one connection per profile: toggles of one profile never overlap
          switch ((n + i) % 4) {
            case 0:
              target = "/api/profiles";
              break;
            case 1:
              target = "/api/quotas";
              break;
            case 2:
              target = "/static/app.js";
              break;
            default:
              method = "POST";
              target = "/api/profiles/p" + std::to_string(profile) + "/toggle";
          }
          try {
            if (!c) c = std::make_unique<tc::Conn>(port);
            c->Send(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" +
                    (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
            auto r = c->Read(10s);
            if (r.status == 200) {
              ++ok;
              if (method == "POST") ++toggled[profile];
              continue;
            }
            Fail(target + " answered " + std::to_string(r.status) + ": " + r.body);
          } catch (const std::exception& e) {
            Fail(target + ": " + e.what());
            if (!c) std::this_thread::sleep_for(5ms);  // nothing listens (after a stop)
          }
          c.reset();
        }
      });
    }
  }
  void Fail(const std::string& what) {
    ++failed;
    std::lock_guard lock(mu);
    if (failures.size() < 5) failures.push_back(what);
  }
  void Stop() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

TEST(Load, MixedTrafficWithoutFailuresAndFlatMemory) {
  const int connections = Long() ? 200 : 32;
  const auto duration = Long() ? 60s : 6s;
  platform::json::Value keys = platform::json::Value::object();
  for (int i = 0; i < 20; ++i) keys[KeyFor(i)] = Healthy(i);
  Service s("load", keys);
  for (int i = 0; i < 20; ++i) s.Create(i);

  Load load;
  load.Start(s.port, connections, 20);
  std::this_thread::sleep_for(duration / 6);  // warm-up: pools, arenas, prepared statements
  long before = s.svc->RssKB();
  std::this_thread::sleep_for(duration - duration / 6);
  long after = s.svc->RssKB();
  load.Stop();
  std::cout << "load: " << load.ok << " answered, " << load.failed << " failed, resident " << before << " kB -> "
            << after << " kB\n";
  EXPECT_EQ(load.failed, 0) << (load.failures.empty() ? "" : load.failures.front());
  EXPECT_GT(load.ok, 1000);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer holds freed memory in quarantine: the figure says nothing there
  EXPECT_LT(after - before, 4096) << "resident memory grew under a steady load";
#endif
}

// SIGTERM while clients are busy: every answer that arrives is whole, the
// process ends within the shutdown limit, and every toggle that was answered
// 200 is in the database.
TEST(Shutdown, SigtermUnderLoadLosesNothing) {
  platform::json::Value keys = platform::json::Value::object();
  for (int i = 0; i < 16; ++i) keys[KeyFor(i)] = Healthy(i);
  Service s("shutdown", keys);
  for (int i = 0; i < 16; ++i) s.Create(i);

  Load load;
  load.Start(s.port, 16, 16);
  std::this_thread::sleep_for(1500ms);
  auto start = Clock::now();
  auto result = s.svc->Stop(SIGTERM);
  auto took = Clock::now() - start;
  load.Stop();
  std::cout << "SIGTERM under load: exit " << result.status << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; " << load.ok
            << " answered 200, " << load.failed << " refused or cut after the stop\n";
  s.CheckLogs(result.out);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(took, 6s);
  EXPECT_NE(result.out.find("\"app shutdown gracefully\""), std::string::npos) << result.out;
  EXPECT_GT(load.ok, 100);
  for (const auto& f : load.failures) std::cout << "after the stop: " << f << "\n";
  // Refused or cut connections after the stop are expected; a wrong answer is not.
  for (const auto& f : load.failures) EXPECT_EQ(f.find("answered"), std::string::npos) << f;

  // Each profile started enabled; after an odd number of answered toggles it is disabled.
  testing::Spawned again({}, s.wd->dir.string());
  ASSERT_TRUE(again.WaitFor("HTTP server started")) << again.Output();
  for (int i = 0; i < 500 && !testing::Listening(s.port); ++i) std::this_thread::sleep_for(10ms);
  long total = 0;
  for (const auto& p : s.Profiles()) {
    int i = std::stoi(p["name"].get<std::string>().substr(1));
    total += load.toggled[i];
    EXPECT_EQ(p["enabled"].get<bool>(), load.toggled[i] % 2 == 0) << "an answered toggle of p" << i << " is lost";
  }
  EXPECT_GT(total, 0);
  s.CheckLogs(again.Output());
}

// A PostgreSQL server of the test's own, to stop and start (scripts/lib.sh).
struct PrivatePostgres {
  std::string dir = "/tmp/quotarium-system-pg";
  int port = testing::FreePort();
  PrivatePostgres() {
    Shell("stop_postgres " + dir + "; rm -rf " + dir);
    Start();
  }
  ~PrivatePostgres() { Shell("stop_postgres " + dir + "; rm -rf " + dir); }
  void Start() const { Shell("start_postgres " + dir + " " + std::to_string(port) + " trust-tcp"); }
  void Stop() const { Shell("stop_postgres " + dir); }
  static void Shell(const std::string& cmd) {
    std::string line = "bash -c 'source " QUOTARIUM_SOURCE_DIR "/scripts/lib.sh && " + cmd + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << cmd;
  }
};

// PostgreSQL goes away under load and comes back: meanwhile every answer is a
// prompt 500 with the API's text, a sync stores nothing wrong, and once the
// server is back requests succeed again without restarting the service.
TEST(DatabaseRestart, OutageAnswers500sThenRecoversWithoutARestart) {
  PrivatePostgres pg;
  platform::json::Value keys = platform::json::Value::object();
  for (int i = 0; i < 4; ++i) keys[KeyFor(i)] = Healthy(i, 10 + i);
  Service s("restart", keys, "", "127.0.0.1:" + std::to_string(pg.port));
  for (int i = 0; i < 4; ++i) s.Create(i);
  ASSERT_EQ(s.Call("POST", "/api/sync").status, 200);
  auto before = s.Profiles();

  Load load;
  load.Start(s.port, 16, 4);
  std::this_thread::sleep_for(500ms);
  pg.Stop();
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    auto r = s.Call("GET", "/api/profiles");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":{\"message\":\"failed to load profiles\"}}\n");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  EXPECT_EQ(s.Call("POST", "/api/sync").status, 500);
  load.Stop();
  std::cout << "during the outage: " << load.ok << " answered 200 before it, " << load.failed << " failed\n";
  for (const auto& f : load.failures) EXPECT_EQ(f.find("closed before"), std::string::npos) << f;  // no cut answers

  pg.Start();
  auto back = Clock::now();
  while (s.Call("GET", "/api/profiles").status != 200 && Clock::now() - back < 10s) std::this_thread::sleep_for(10ms);
  auto recovery = Clock::now() - back;
  std::cout << "recovered " << std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()
            << " ms after the restart\n";
  EXPECT_LT(recovery, 1s);
  Load after;
  after.Start(s.port, 16, 4);
  std::this_thread::sleep_for(1s);
  after.Stop();
  EXPECT_EQ(after.failed, 0) << (after.failures.empty() ? "" : after.failures.front());
  auto now = s.Profiles();
  ASSERT_EQ(now.size(), before.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i]["monthly_spend_usd"], before[i]["monthly_spend_usd"]);
    EXPECT_EQ(now[i]["last_sync"], before[i]["last_sync"]);
  }
}

// A scheduled sync over profiles whose provider answers misbehave: every
// profile ends with figures or a stored error, and the service's memory stays
// bounded (answers are read up to a limit). Long: the first run comes at the
// next minute and each failing profile takes three attempts about 6 s apart.
TEST(ProviderFaults, EveryProfileEndsWithFiguresOrAStoredError) {
  if (!Long()) GTEST_SKIP() << "long test (QUOTARIUM_LONG=1, scripts/test --long)";
  using Value = platform::json::Value;
  auto quotas = [](Value route) {
    Value v = Healthy(0);
    v["quotas"] = std::move(route);
    return v;
  };
  std::vector<std::pair<std::string, Value>> cases = {
      {"healthy", Healthy(0, 12.5)},
      {"slow", quotas({{"delay_ms", 25000}})},  // within the client's 30 s
      {"status 500", quotas({{"status", 500}, {"raw", "upstream failed"}})},
      {"hang-up", quotas({{"hangup", true}})},
      {"not JSON", quotas({{"raw", "<html>gateway</html>"}})},
      {"truncated JSON", quotas({{"raw", R"({"quotas":[{"name":"accounts/a)"}})},
      {"100 MB body", quotas({{"raw", std::string(1 << 20, ' ')}, {"repeat", 100}})},
      {"wrong types", quotas(Value::parse(R"({"body": {"quotas": [{"name": 5, "usage": "lots"}]}})"))},
  };
  Value keys = Value::object();
  for (size_t i = 0; i < cases.size(); ++i) {
    Value entry = cases[i].second;
    entry["account"] = "acct" + std::to_string(i);
    keys[KeyFor(static_cast<int>(i))] = entry;
  }
  Service s("faults", keys, "SCHEDULER__CRON=* * * * *\n");
  for (size_t i = 0; i < cases.size(); ++i) s.Create(static_cast<int>(i));

  auto deadline = Clock::now() + 300s;
  bool finished = false;
  while (!finished && Clock::now() < deadline) {
    std::this_thread::sleep_for(2s);
    finished = s.svc->Output().find("\"sync completed\"") != std::string::npos;
  }
  ASSERT_TRUE(finished) << "no scheduled sync completed";
  for (const auto& p : s.Profiles()) {
    size_t i = std::stoul(p["name"].get<std::string>().substr(1));
    SCOPED_TRACE(cases[i].first);
    bool figures = !p["last_sync"].is_null() && p["last_sync_error"].get<std::string>().empty();
    bool stored = !p["last_sync_error"].get<std::string>().empty();
    EXPECT_TRUE(figures || stored) << p.dump();
    EXPECT_EQ(figures, i <= 1) << p.dump();  // the healthy and the slow one have figures
  }
  std::cout << "provider faults: resident " << s.svc->RssKB() << " kB after the sync\n";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(s.svc->RssKB(), 64 * 1024) << "a huge answer was read whole";
#endif
}

// An error answer is an error answer whatever its size: the stored error keeps
// the status and the first bytes; a success answer over the bound stays an
// error of its own. The 50 MiB bodies are never held whole.
TEST(ProviderFaults, HugeAnswersKeepTheirStatus) {
  using Value = platform::json::Value;
  Value error500 = Healthy(0), success = Healthy(1);
  error500["quotas"] = {{"status", 500}, {"raw", std::string(1 << 20, 'z')}, {"repeat", 50}};
  success["quotas"] = {{"raw", std::string(1 << 20, ' ')}, {"repeat", 50}};
  Service s("huge", Value{{KeyFor(0), error500}, {KeyFor(1), success}});
  s.Create(0);
  s.Create(1);
  long before = s.svc->RssKB();
  tc::Conn sync(s.port);  // three attempts each, about 6 s apiece
  sync.Send("POST /api/sync HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(sync.Read(40s).status, 200);
  auto profiles = s.Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  const std::string exhausted = "zarnretry.Do: retry exhausted after 3 attempts: ";
  EXPECT_EQ(profiles[0]["last_sync_error"], exhausted + "HTTP 500: " + std::string(300, 'z') + "... (52428800 bytes)");
  EXPECT_EQ(profiles[1]["last_sync_error"], exhausted + "io.ReadAll: response body larger than 1048576 bytes");
  std::cout << "huge answers: resident " << before << " kB before, " << s.svc->RssKB() << " kB after\n";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(s.svc->RssKB() - before, 16 * 1024) << "a huge answer was read whole";
#endif
}

}  // namespace
}  // namespace quotarium
