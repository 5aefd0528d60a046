// The service over the real store (PostgreSQL) and the real provider client,
// talking to the fake provider over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/fireworks/client.hpp"
#include "internal/core/repository/repository.hpp"
#include "internal/core/service/service.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sql/pgtest.hpp"
#include "sdk/zarnlogger/capture.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

namespace quotarium::service {
namespace {

using Json = nlohmann::json;
using ::testing::UnorderedElementsAre;
namespace pgtest = platform::sql::pgtest;
// The one context every call in this test passes.
const platform::context::Context bg = platform::context::Background();

// Builds the provider's error body for a suspended account, with a FAILED_PRECONDITION code and a
// message naming it; the fake serves it with status 412 for sk-suspended.
Json Suspended(const std::string& id) {
  return {{"error", {{"message", "Account " + id + " is suspended"}, {"code", "FAILED_PRECONDITION"}}}};
}

TEST(ServiceEndToEnd, CreateAndSyncProfilesOfSeveralBehaviours) {
  // Connects to the test PostgreSQL database and applies every up script from the source tree's
  // migrations directory before the store is used.
  auto db = std::make_shared<platform::sql::DB>(*platform::sql::Pool::New(pgtest::DB().ConnInfo()));
  ASSERT_TRUE(db->Exec(bg, pgtest::UpScripts(std::string(QUOTARIUM_SOURCE_DIR) + "/migrations")).has_value());

  // The fake listens on a port the system picks (0). Its keys are healthy (spend 25 of limit 100),
  // suspended (quota call answers 412), frozen (first accounts call answers 503, the next reports
  // SUSPENDED) and idle; sk-unknown is not listed, so it is refused.
  fakeprovider::Server provider(
      "127.0.0.1", 0,
      Json{{"keys",
            {{"sk-healthy", {{"account", "acme"}, {"spend", 25}, {"limit", "100"}}},
             {"sk-suspended", {{"account", "acme-7"}, {"quotas", {{"status", 412}, {"body", Suspended("acme-7")}}}}},
             {"sk-frozen",
              {{"account", "frozen"},
               {"accounts",
                {{{"status", 503}, {"raw", "try later"}},
                 {{"body", {{"accounts", {{{"name", "accounts/frozen"}, {"state", "SUSPENDED"}}}}}}}}}}},
             {"sk-disabled", {{"account", "idle"}}}}}});
  // Every log record goes to this capture sink, so the test can check the warnings, the sync
  // outcomes and that no API key appears in any line.
  auto sink = std::make_shared<zarnlogger::CaptureWriter>();
  auto log = std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})}));
  auto repo = std::make_shared<repository::Repository>(repository::New(db));
  // The real repository over the migrated database and the real client pointed at the fake
  // provider's URL.
  auto svc = NewService(repo, fireworks::New(provider.URL(), "", log), log);

  for (auto [name, key] : std::vector<std::pair<std::string, std::string>>{{"healthy", "sk-healthy"},
                                                                           {"suspended", "sk-suspended"},
                                                                           {"frozen", "sk-frozen"},
                                                                           {"refused", "sk-unknown"},
                                                                           {"disabled", "sk-disabled"}}) {
    domain::Profile p;
    p.Name = name;
    p.APIKey = key;
    // Creation succeeds for every key, including those whose account cannot be resolved; those
    // only warn.
    ASSERT_FALSE(svc->CreateProfile(bg, p)) << name;
  }
  // Disabling this profile keeps SyncAll away from it, so four of the five profiles are synced.
  ASSERT_FALSE(svc->ToggleProfile(bg, "disabled"));
  auto warnings = sink->Records();
  ASSERT_EQ(warnings.size(), 2u);  // frozen (503 on creation) and refused
  EXPECT_EQ(warnings[0]["name"], "frozen");
  EXPECT_EQ(warnings[1]["error"], "HTTP 401: invalid API key");

  ASSERT_FALSE(svc->SyncAll(bg));

  std::map<std::string, domain::Profile> byName;
  auto all = svc->GetAllProfiles(bg);
  ASSERT_TRUE(all.has_value());
  for (auto& p : *all) byName[p.Name] = p;
  const auto& healthy = byName["healthy"];
  EXPECT_EQ(healthy.AccountID, "acme");
  EXPECT_EQ(healthy.MonthlySpendUSD, 25);
  EXPECT_EQ(healthy.MonthlyLimitUSD, 100);
  EXPECT_EQ(healthy.UsagePercent, 25);
  EXPECT_FALSE(healthy.LastSync.IsZero());
  EXPECT_EQ(healthy.LastSyncError, "");

  const auto& suspended = byName["suspended"];
  // The suspended provider error is stored as the text SUSPENDED, with zero spend and no last
  // sync, and the profile stays enabled.
  EXPECT_EQ(suspended.LastSyncError, "SUSPENDED");
  EXPECT_EQ(suspended.MonthlySpendUSD, 0);
  EXPECT_TRUE(suspended.LastSync.IsZero());
  EXPECT_TRUE(suspended.Enabled);

  const auto& frozen = byName["frozen"];
  // The second accounts answer at sync time resolves frozen to a SUSPENDED account, so its id is
  // stored and the profile disabled, though its sync is reported ok.
  EXPECT_EQ(frozen.AccountID, "frozen");
  EXPECT_FALSE(frozen.Enabled);

  const auto& refused = byName["refused"];
  // The refused key never resolved an account, and the resolution error is what was stored.
  EXPECT_EQ(refused.AccountID, "");
  EXPECT_EQ(refused.LastSyncError, "HTTP 401: invalid API key");
  EXPECT_TRUE(refused.Enabled);

  const auto& disabled = byName["disabled"];
  EXPECT_FALSE(disabled.Enabled);
  EXPECT_TRUE(disabled.LastSync.IsZero());
  EXPECT_EQ(disabled.LastSyncError, "");

  // The stored form: NULL last sync after a failure, NULL error for a never-synced profile.
  platform::sql::NullString lastSync, lastError;
  ASSERT_FALSE(db->QueryRow(bg, "SELECT LAST_SYNC::text, LAST_SYNC_ERROR FROM PROFILES WHERE NAME = 'suspended'")
                   .Scan({&lastSync, &lastError}));
  EXPECT_FALSE(lastSync.Valid);
  ASSERT_FALSE(db->QueryRow(bg, "SELECT LAST_SYNC_ERROR FROM PROFILES WHERE NAME = 'disabled'").Scan({&lastError}));
  EXPECT_FALSE(lastError.Valid);

  std::vector<std::string> outcomes;
  for (const auto& r : sink->Records()) {
    if (r["msg"] == "sync ok" || r["msg"] == "sync failed")
      outcomes.push_back(r["msg"].get<std::string>() + " " + r["profile"].get<std::string>());
  }
  // Unordered, because the outcome lines need not follow the profile list; the disabled profile
  // logs none.
  EXPECT_THAT(outcomes, UnorderedElementsAre("sync ok healthy", "sync failed suspended", "sync ok frozen",
                                             "sync failed refused"));
  // The last record is the summary, counting the four enabled profiles, the failed ones included.
  EXPECT_EQ(sink->Records().back()["profiles"], 4);
  // Every provider key in this test starts with sk-, so any occurrence in a line means a key was
  // logged.
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
  // Only the suspended profile's quota was asked once: suspension is never retried.
  int suspendedQuotaCalls = 0;
  // Each request whose target is the suspended account's quota path adds one, the bool converting
  // to 0 or 1.
  for (const auto& r : provider.Requests()) suspendedQuotaCalls += r.target == "/v1/accounts/acme-7/quotas";
  EXPECT_EQ(suspendedQuotaCalls, 1);
}

}  // namespace
}  // namespace quotarium::service
