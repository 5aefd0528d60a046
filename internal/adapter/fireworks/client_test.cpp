#include "internal/adapter/fireworks/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sdk/zarnlogger/capture.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium::fireworks {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakeprovider::Server;
namespace errors = platform::errors;
const platform::context::Context bg = platform::context::Background();

struct Harness {
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  std::shared_ptr<const zarnlogger::Logger> log =
      std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  Server server;
  std::shared_ptr<Client> client;
  explicit Harness(Json keys, std::string proxy = "")
      : server("127.0.0.1", 0, Json{{"keys", std::move(keys)}}), client(New(server.URL() + "//", proxy, log)) {}
};

Json ErrorBody(const std::string& message) { return {{"error", {{"message", message}, {"code", "X"}}}}; }

TEST(ResolveAccount, Answers) {
  Harness h(Json{
      {"k-ok", {{"account", "acme"}, {"state", "ACTIVE"}}},
      {"k-susp-403", {{"accounts", {{"status", 403}, {"body", ErrorBody("Account acme is suspended")}}}}},
      {"k-susp-412", {{"accounts", {{"status", 412}, {"body", ErrorBody("Account acme is suspended")}}}}},
      {"k-empty", {{"accounts", {{"body", {{"accounts", Json::array()}}}}}}},
      {"k-nokey", {{"accounts", {{"body", Json::object()}}}}},
      {"k-many",
       {{"accounts",
         {{"body", {{"ACCOUNTS", {{{"Name", "plain"}, {"State", "SUSPENDED"}}, {{"name", "accounts/b"}}}}}}}}}},
      {"k-badtype", {{"accounts", {{"body", {{"accounts", {{{"name", 5}}}}}}}}}},
      {"k-nested", {{"account", "acme/x"}}},
  });
  struct Case {
    const char* key;
    const char* id;
    const char* state;
    const char* error;
  } cases[] = {
      {"k-ok", "acme", "ACTIVE", nullptr},
      {"k-susp-403", "acme", "SUSPENDED", nullptr},
      {"k-susp-412", nullptr, nullptr, "account acme is suspended"},
      {"k-empty", nullptr, nullptr, "no accounts found"},
      {"k-nokey", nullptr, nullptr, "no accounts found"},
      {"k-many", "plain", "SUSPENDED", nullptr},
      {"k-badtype", nullptr, nullptr, "json.Unmarshal: json: cannot unmarshal number into field name of type string"},
      {"k-nested", "acme/x", "ACTIVE", nullptr},
      {"unknown", nullptr, nullptr, "HTTP 401: invalid API key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto info = h.client->ResolveAccount(bg, c.key);
    if (c.error) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().Message(), c.error);
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      EXPECT_EQ(info->AccountID, c.id);
      EXPECT_EQ(info->State, c.state);
    }
  }
  // The trailing slashes of the base URL are gone; exactly the two headers are ours.
  auto reqs = h.server.Requests();
  EXPECT_EQ(reqs[0].target, "/v1/accounts");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer k-ok");
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_THAT(name, ::testing::AnyOf("authorization", "accept", "host", "user-agent")) << name;
  }
  // One pooled connection served every request.
  EXPECT_EQ(h.server.Connections(), 1u);
}

TEST(FetchQuota, SuspendedStopsAfterOneRequest) {
  Harness h(Json{
      {"key", {{"account", "acme"}, {"quotas", {{"status", 412}, {"body", ErrorBody("Account acme is suspended")}}}}}});
  auto q = h.client->FetchQuota(bg, "acme", "key");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "zarnretry.Do: account acme is suspended");
  const auto* s = errors::As<domain::SuspendedError>(q.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AccountID, "acme");
  EXPECT_EQ(h.server.Requests().size(), 1u);
  EXPECT_EQ(h.server.Requests()[0].target, "/v1/accounts/acme/quotas");
}

TEST(FetchQuota, ServerErrorsAreRetriedWithBackoffAndNeverShowTheKey) {
  const std::string key = "sk-secret-123";
  Harness h(Json{{key, {{"account", "acme"}, {"quotas", {{"status", 500}, {"raw", "upstream <down>"}}}}}});
  std::vector<std::chrono::steady_clock::time_point> seen;
  auto q = h.client->FetchQuota(bg, "acme", key);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "zarnretry.Do: retry exhausted after 3 attempts: HTTP 500: upstream <down>");
  EXPECT_EQ(h.server.Requests().size(), 3u);
  auto recs = h.sink->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["msg"], "retry attempt");
  EXPECT_EQ(recs[0]["error"], "HTTP 500: upstream <down>");
  // Pauses of about 2 s and 4 s, each within a quarter either way.
  int64_t first = recs[0]["next_delay"], second = recs[1]["next_delay"];
  EXPECT_GE(first, 1'500'000'000);
  EXPECT_LE(first, 2'500'000'000);
  EXPECT_GE(second, 3'000'000'000);
  EXPECT_LE(second, 5'000'000'000);
  EXPECT_EQ(recs[2]["msg"], "retry exhausted");
  for (const auto& line : h.sink->Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  EXPECT_EQ(q.error().Message().find(key), std::string::npos);
}

TEST(FetchQuota, RecoversOnALaterAttemptAndParsesTheAnswer) {
  Json quotas = {{"quotas",
                  {{{"name", "accounts/a/quotas/monthly-spend-usd"}, {"maxValue", "100"}, {"usage", 25}},
                   {{"name", "accounts/a/quotas/other"}, {"maxValue", "5"}, {"usage", 1}}}}};
  Harness h(Json{
      {"key",
       {{"account", "a"}, {"quotas", {{{"status", 401}, {"body", ErrorBody("try again")}}, {{"body", quotas}}}}}}});
  auto q = h.client->FetchQuota(bg, "a", "key");
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].MonthlySpendUSD, 25);
  EXPECT_EQ((*q)[0].MonthlyLimitUSD, 100);
  EXPECT_EQ((*q)[0].UsagePercent, 25);
  EXPECT_EQ(h.server.Requests().size(), 2u);
}

TEST(Client, CancellationAbortsASlowAnswerAtOnce) {
  Harness h(Json{{"key", {{"account", "a"}, {"accounts", {{"delay_ms", 5000}}}}}});
  auto [ctx, cancel] = platform::context::WithCancel(bg);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto info = h.client->ResolveAccount(ctx, "key");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(info.has_value());
  EXPECT_LT(took, 300ms);
  EXPECT_TRUE(errors::Is(info.error(), platform::context::Canceled()));
  EXPECT_THAT(info.error().Message(), ::testing::StartsWith("c.httpClient.Do: Get \"http://127.0.0.1:"));
  EXPECT_THAT(info.error().Message(), ::testing::EndsWith("/v1/accounts\": context canceled"));
}

// Transfers leave their handles to the next one: a cancelled transfer must
// leave nothing behind (header list, body sink, connection), and calls in a
// row share one connection.
TEST(Client, TransfersAfterACancelledOneStartClean) {
  Harness h(Json{{"slow", {{"account", "a"}, {"accounts", {{"delay_ms", 5000}}}}},
                 {"k1", {{"account", "one"}}},
                 {"k2", {{"account", "two"}}}});
  auto [ctx, cancel] = platform::context::WithCancel(bg);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  EXPECT_FALSE(h.client->ResolveAccount(ctx, "slow").has_value());
  canceller.join();
  const size_t before = h.server.Connections();
  for (int i = 0; i < 3; ++i) {
    auto one = h.client->ResolveAccount(bg, "k1");
    auto two = h.client->ResolveAccount(bg, "k2");
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(one->AccountID, "one");
    EXPECT_EQ(two->AccountID, "two");
  }
  auto requests = h.server.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests.back().headers["authorization"], "Bearer k2");
  EXPECT_EQ(h.server.Connections() - before, 1u);  // the six calls after the cancel on one connection
}

TEST(Client, RedirectsKeepTheCredentialsForTheFirstHost) {
  Server other("127.0.0.1", 0, Json{{"keys", {{"key", {{"account", "moved"}}}}}});
  Harness h(
      Json{{"key", {{"accounts", {{"status", 302}, {"headers", {{"Location", other.URL() + "/v1/accounts"}}}}}}}});
  auto info = h.client->ResolveAccount(bg, "key");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Message(), "HTTP 401: invalid API key");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].headers.count("authorization"), 0u);

  Harness loop(Json{{"key", {{"accounts", {{"status", 302}, {"headers", {{"Location", "/v1/accounts"}}}}}}}});
  auto err = loop.client->ResolveAccount(bg, "key");
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().Message(), ::testing::StartsWith("c.httpClient.Do: "));
  EXPECT_EQ(loop.server.Requests().size(), 11u);
}

TEST(Client, ProxyIsExplicitOnly) {
  Server proxy("127.0.0.1", 0, Json::object());
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  Harness direct(Json{{"key", {{"account", "a"}}}});
  EXPECT_TRUE(direct.client->ResolveAccount(bg, "key").has_value());
  EXPECT_TRUE(proxy.Requests().empty());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");

  Harness via(Json{{"key", {{"account", "a"}}}}, proxy.URL());
  auto info = via.client->ResolveAccount(bg, "key");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, via.server.URL() + "/v1/accounts");

  Harness bad(Json{{"key", {{"account", "a"}}}}, "http://[::1");
  EXPECT_TRUE(bad.client->ResolveAccount(bg, "key").has_value());
  auto recs = bad.sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "fireworks: failed to parse proxy URL");
  EXPECT_EQ(recs[0]["proxy"], "http://[::1");
}

TEST(Client, HostileInputIsRefusedBeforeOrWhileReading) {
  Harness h(Json{{"big", {{"account", "a"}, {"accounts", {{"raw", std::string(2 << 20, 'x')}}}}},
                 {"bad500", {{"account", "a"}, {"quotas", {{"status", 500}, {"raw", std::string(5000, 'z')}}}}},
                 {"huge500", {{"account", "a"}, {"accounts", {{"status", 500}, {"raw", "z"}, {"repeat", 3 << 20}}}}}});
  // A key that would add a header line is never sent, and never echoed.
  auto injected = h.client->ResolveAccount(bg, "KEY\r\nX-Injected: yes");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().Message(), "invalid API key: contains control characters");
  auto quota = h.client->FetchQuota(bg, "a", "KEY\nX");
  ASSERT_FALSE(quota.has_value());
  EXPECT_EQ(quota.error().Message(), "invalid API key: contains control characters");
  EXPECT_TRUE(h.server.Requests().empty());

  auto big = h.client->ResolveAccount(bg, "big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "io.ReadAll: response body larger than 1048576 bytes");
  // An error answer over the bound keeps its status and first bytes; the rest is never read.
  auto huge = h.client->ResolveAccount(bg, "huge500");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "HTTP 500: " + std::string(300, 'z') + "... (3145728 bytes)");

  // The cause of a failed transfer is never empty, and a password in the base URL is masked.
  auto withPassword = New("http://user:s3cret@127.0.0.1:1", "", h.log);
  auto refused = withPassword->ResolveAccount(bg, "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(),
              ::testing::StartsWith("c.httpClient.Do: Get \"http://user:xxxxx@127.0.0.1:1/v1/accounts\": "));
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos);
  EXPECT_GT(refused.error().Message().size(),
            std::string("c.httpClient.Do: Get \"http://user:xxxxx@127.0.0.1:1/v1/accounts\": ").size());
}

TEST(Client, NoProxyVariablesDoNotBypassTheConfiguredProxy) {
  Server proxy("127.0.0.1", 0, Json::object());
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  Harness via(Json{{"key", {{"account", "a"}}}}, proxy.URL());
  via.client->ResolveAccount(bg, "key");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_TRUE(via.server.Requests().empty());
}

TEST(WireFormat, QuotaParsing) {
  auto parse = [](const Json& body) { return parseQuotas(body.dump()); };
  auto abc =
      parse({{"quotas", {{{"name", "accounts/a/quotas/monthly-spend-usd"}, {"maxValue", "abc"}, {"usage", 25}}}}});
  ASSERT_TRUE(abc.has_value());
  ASSERT_EQ(abc->size(), 1u);
  EXPECT_EQ((*abc)[0].MonthlyLimitUSD, 0);
  EXPECT_EQ((*abc)[0].UsagePercent, 0);
  auto two = parse({{"Quotas",
                     {{{"NAME", "x/quotas/monthly-spend-usd"}, {"maxValue", "100"}, {"usage", 150}},
                      {{"name", "quotas/monthly-spend-usd"}, {"maxValue", "50"}, {"usage", 5}}}}});
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].UsagePercent, 150);
  EXPECT_EQ((*two)[1].MonthlyLimitUSD, 50);
  EXPECT_TRUE(parse(Json::object())->empty());
  auto wrong = parse({{"quotas", {{{"name", "q"}, {"usage", "25"}}}}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "json.Unmarshal: json: cannot unmarshal string into field usage of type float64");
  EXPECT_FALSE(parseQuotas("not json").has_value());
}

TEST(WireFormat, ErrorsFromStatus) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {500, "not json", "HTTP 500: not json"},
      {500, "", "HTTP 500: "},
      {400, R"({"error":{"message":"bad","code":7}})", R"(HTTP 400: {"error":{"message":"bad","code":7}})"},
      {400, R"({"error":"flat"})", R"(HTTP 400: {"error":"flat"})"},
      {404, R"({"error":{}})", "HTTP 404: "},
      {412, R"({"error":{"message":"Account acme is suspended"}})", "account acme is suspended"},
      {412, R"({"error":{"message":"precondition"}})", "HTTP 412: precondition"},
      {403, R"({"error":{"message":"Account acme is suspended"}})", "HTTP 403: Account acme is suspended"},
      {502, std::string(299, 'x') + "é", "HTTP 502: " + std::string(299, 'x') + "... (301 bytes)"},
      {502, std::string(300, 'y'), "HTTP 502: " + std::string(300, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(errorFromStatus(c.status, c.body).Message(), c.want);
  }
  EXPECT_EQ(accountIDFromName("accounts/"), "");
}

}  // namespace
}  // namespace quotarium::fireworks
