/*
 * Tests of the service over in-memory fakes of the store and provider, with every log line
 * captured. They cover creating, toggling, deleting and listing profiles, SyncAll over mixed
 * outcomes and over no enabled profile, and SyncProfile's handling of each failure. Harness builds
 * a fresh service for each test, Add seeds the fake store directly without going through
 * CreateProfile, and NoKeysInLogs checks that no captured line holds a key.
 */
#include "internal/core/service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/service/fakes_test.hpp"
#include "sdk/zarnlogger/capture.hpp"

namespace quotarium::service {
namespace {

using ::testing::ElementsAre;
namespace errors = platform::errors;
const platform::context::Context bg = platform::context::Background();

struct Harness {
  // The fake store serves the Repository calls and exposes its rows, ordered list, call log and
  // failure switches to the assertions.
  std::shared_ptr<fakes::Store> store = std::make_shared<fakes::Store>();
  std::shared_ptr<fakes::Provider> provider = std::make_shared<fakes::Provider>();
  std::shared_ptr<zarnlogger::CaptureWriter> sink = std::make_shared<zarnlogger::CaptureWriter>();
  // The fake store is passed as the repository and no Options are given, so there is no alert
  // store, sender, ops store or metrics.
  std::shared_ptr<Service> svc = NewService(
      store, provider, std::make_shared<zarnlogger::Log>(zarnlogger::New({zarnlogger::WithWriters({sink})})));

  // Writes the profile into both the name map and the ordered list the fake keeps, with the key
  // key-<name>; an empty account leaves resolution to the service when it syncs.
  void Add(const std::string& name, bool enabled, const std::string& account = "") {
    domain::Profile p;
    p.ID = zarntypes::NewUUID();
    p.Name = name;
    p.APIKey = "key-" + name;
    p.AccountID = account;
    p.Enabled = enabled;
    store->rows[name] = p;
    store->order.push_back(p);
  }
  void NoKeysInLogs() {
    // Every key Add gives starts with key-, so any occurrence in a line means a key was logged.
    for (const auto& line : sink->Lines()) EXPECT_EQ(line.find("key-"), std::string::npos) << line;
  }
};

TEST(CreateProfile, SetsIdentityStateAndTimesAndResolvesTheAccount) {
  Harness h;
  // The provider resolves key-new to acct-1 in state SUSPENDED; creation still stores the profile
  // enabled.
  h.provider->accounts["key-new"] = domain::AccountInfo{"acct-1", "SUSPENDED"};
  domain::Profile given;
  given.Name = "new";
  given.APIKey = "key-new";
  given.Enabled = false;
  given.ID = zarntypes::NewUUID();
  // An Error tests false when it holds nothing, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(h.svc->CreateProfile(bg, given));
  const auto& stored = h.store->rows.at("new");
  // The caller's ID and Enabled are not kept: the stored profile has a fresh version-7 UUID and is
  // enabled.
  EXPECT_NE(stored.ID, given.ID);
  EXPECT_EQ(stored.ID.Version(), 7);
  EXPECT_TRUE(stored.Enabled);  // even for a suspended account
  EXPECT_EQ(stored.AccountID, "acct-1");
  EXPECT_FALSE(stored.CreatedAt.IsZero());
  EXPECT_FALSE(stored.UpdatedAt.Before(stored.CreatedAt));
  // A successful resolution logs nothing.
  EXPECT_TRUE(h.sink->Lines().empty());
}

TEST(CreateProfile, RefusedKeyStillCreatesAndWarnsWithoutTheKey) {
  Harness h;
  domain::Profile given;
  given.Name = "refused";
  given.APIKey = "key-refused";
  // The fake has no account for key-refused and the test expects HTTP 401; creation goes on with
  // an empty account id.
  ASSERT_FALSE(h.svc->CreateProfile(bg, given));
  EXPECT_TRUE(h.store->rows.at("refused").Enabled);
  EXPECT_EQ(h.store->rows.at("refused").AccountID, "");
  auto recs = h.sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["msg"], "CreateProfile: failed to resolve account");
  EXPECT_EQ(recs[0]["name"], "refused");
  EXPECT_EQ(recs[0]["error"], "HTTP 401: invalid API key");
  h.NoKeysInLogs();

  // The duplicate is refused by the store, not the service, so the store's message comes back
  // under the svc.repo.Create prefix.
  EXPECT_EQ(h.svc->CreateProfile(bg, given).Message(), "svc.repo.Create: duplicate name");
}

TEST(ManageProfiles, ToggleDeleteAndListing) {
  Harness h;
  h.Add("a", true);
  h.Add("b", false);
  // Each toggle flips Enabled, so two toggles bring the profile back to enabled.
  ASSERT_FALSE(h.svc->ToggleProfile(bg, "a"));
  EXPECT_FALSE(h.store->rows.at("a").Enabled);
  ASSERT_FALSE(h.svc->ToggleProfile(bg, "a"));
  EXPECT_TRUE(h.store->rows.at("a").Enabled);
  // Toggling reads the profile by name first, so an unknown name fails with the store's not-found
  // error.
  EXPECT_EQ(h.svc->ToggleProfile(bg, "ghost").Message(),
            "svc.repo.GetByName: r.Profile.GetByName: profile not found: ghost");
  // Deleting a name that does not exist is not an error.
  EXPECT_FALSE(h.svc->DeleteProfile(bg, "ghost"));

  auto enabled = h.svc->GetEnabledProfiles(bg);
  ASSERT_TRUE(enabled.has_value());
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].Name, "a");
  EXPECT_EQ(h.svc->GetAllProfiles(bg)->size(), 2u);
  // GetEnabledProfiles filters GetAll's result, so a GetAll failure reaches it wrapped.
  h.store->failGetAll = errors::New("db down");
  EXPECT_EQ(h.svc->GetEnabledProfiles(bg).error().Message(), "svc.repo.GetAll: db down");
}

TEST(SyncAll, OneFailureAmongThreeIsLoggedNotReturned) {
  Harness h;
  h.Add("ok1", true, "acct-ok1");
  h.Add("bad", true, "acct-bad");
  h.Add("off", false, "acct-off");
  h.Add("ok2", true, "acct-ok2");
  // ok1 gets two quotas; only the first is stored.
  h.provider->quotas["acct-ok1"] = std::vector<domain::QuotaData>{{25, 100, 25}, {1, 1, 100}};
  h.provider->quotas["acct-ok2"] = std::vector<domain::QuotaData>{{150, 100, 150}};
  h.provider->quotas["acct-bad"] =
      std::unexpected(errors::New("zarnretry.Do: retry exhausted after 3 attempts: HTTP 500: x"));
  h.store->rows["off"].LastSyncError = "old";

  EXPECT_FALSE(h.svc->SyncAll(bg));
  // One outcome per enabled profile in list order, which the default concurrency of 1 keeps, then
  // the summary.
  EXPECT_THAT(h.sink->Messages(), ElementsAre("sync ok", "sync failed", "sync ok", "sync completed"));
  auto recs = h.sink->Records();
  EXPECT_EQ(recs[1]["profile"], "bad");
  EXPECT_EQ(recs[1]["level"], "WARN");
  // The summary counts the enabled profiles tried, the failed one included.
  EXPECT_EQ(recs[3]["profiles"], 3);
  EXPECT_EQ(h.store->rows.at("ok1").UsagePercent, 25);  // the first quota only
  EXPECT_FALSE(h.store->rows.at("ok1").LastSync.IsZero());
  EXPECT_EQ(h.store->rows.at("bad").LastSyncError, "zarnretry.Do: retry exhausted after 3 attempts: HTTP 500: x");
  // A failed sync writes the zero Time as last sync.
  EXPECT_TRUE(h.store->rows.at("bad").LastSync.IsZero());
  EXPECT_EQ(h.store->rows.at("off").LastSyncError, "old");  // disabled: untouched
  h.NoKeysInLogs();
}

TEST(SyncAll, NothingEnabled) {
  Harness h;
  h.Add("off", false);
  // With only disabled profiles, SyncAll warns and returns an error.
  Error err = h.svc->SyncAll(bg);
  EXPECT_EQ(err.Message(), "no enabled profiles");
  EXPECT_THAT(h.sink->Messages(), ElementsAre("no enabled profiles to sync"));
  EXPECT_EQ(h.sink->Records()[0]["level"], "WARN");
}

TEST(SyncProfile, Outcomes) {
  Harness h;
  h.Add("suspended", true, "acct-s");
  // The suspended error sits inside a wrapper; it is still recognised and stored as SUSPENDED.
  h.provider->quotas["acct-s"] = std::unexpected(errors::Wrap("zarnretry.Do", domain::NewSuspendedError("acct-s")));
  auto s = h.svc->SyncProfile(bg, "suspended");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(h.store->rows.at("suspended").LastSyncError, "SUSPENDED");
  EXPECT_TRUE(h.store->rows.at("suspended").Enabled);

  h.Add("empty", true, "acct-e");
  // An empty quota list is a failure of its own, recorded on the profile like a provider error.
  h.provider->quotas["acct-e"] = std::vector<domain::QuotaData>{};
  EXPECT_EQ(h.svc->SyncProfile(bg, "empty").error().Message(), "no quota data");
  EXPECT_EQ(h.store->rows.at("empty").LastSyncError, "no quota data");

  // Here a SUSPENDED resolution disables the profile, yet the quota fetch and store go ahead with
  // the resolved account.
  h.Add("frozen", true);  // no account yet: resolution reports it suspended
  h.provider->accounts["key-frozen"] = domain::AccountInfo{"acct-f", "SUSPENDED"};
  h.provider->quotas["acct-f"] = std::vector<domain::QuotaData>{{1, 2, 50}};
  ASSERT_TRUE(h.svc->SyncProfile(bg, "frozen").has_value());
  EXPECT_FALSE(h.store->rows.at("frozen").Enabled);
  EXPECT_EQ(h.store->rows.at("frozen").AccountID, "acct-f");
  EXPECT_THAT(h.provider->calls, ::testing::Contains("FetchQuota acct-f"));

  h.Add("unknown", true);  // resolution fails: stored, and returned wrapped
  // The call log is cleared so only this sync's provider calls are checked: resolution fails, so
  // FetchQuota is never called.
  h.provider->calls.clear();
  auto u = h.svc->SyncProfile(bg, "unknown");
  EXPECT_EQ(u.error().Message(), "svc.fwClient.ResolveAccount: HTTP 401: invalid API key");
  EXPECT_EQ(h.store->rows.at("unknown").LastSyncError, "HTTP 401: invalid API key");
  EXPECT_THAT(h.provider->calls, ElementsAre("ResolveAccount"));

  h.store->calls.clear();
  // An unknown name fails at GetByName, before anything is written.
  EXPECT_EQ(h.svc->SyncProfile(bg, "ghost").error().Message(),
            "svc.repo.GetByName: r.Profile.GetByName: profile not found: ghost");
  EXPECT_THAT(h.store->calls, ElementsAre("GetByName ghost"));

  h.provider->calls.clear();
  // When writing the sync error fails, the write error is returned in place of the provider's.
  h.store->failUpdateQuota = errors::New("db down");
  EXPECT_EQ(h.svc->SyncProfile(bg, "suspended").error().Message(), "svc.repo.UpdateQuota: db down");
  EXPECT_THAT(h.provider->calls, ElementsAre("FetchQuota acct-s"));  // the account was known: no resolution
}

}  // namespace
}  // namespace quotarium::service
