// In-memory stand-ins for the store and the provider client.
#pragma once

#include <map>
#include <mutex>

#include "internal/core/service/service.hpp"

namespace quotarium::service::fakes {

namespace errors = platform::errors;

// Repository over in-memory maps: rows by name, creation order, and a log of each call with its
// argument so tests can assert the sequence. Members are mutable because the overridden methods
// are const. Setting failGetAll or failUpdateQuota makes that call return the error without
// touching rows.
class Store : public Repository {
 public:
  mutable std::map<std::string, domain::Profile> rows;
  // Kept apart from rows so GetAll lists in creation order; deleted names stay here and are
  // skipped by the rows check.
  mutable std::vector<domain::Profile> order;  // creation order of names
  mutable std::vector<std::string> calls;
  Error failGetAll, failUpdateQuota;

  std::expected<std::vector<domain::Profile>, Error> GetAll(const Context&) const override {
    calls.push_back("GetAll");
    if (failGetAll) return std::unexpected(failGetAll);
    std::vector<domain::Profile> out;
    for (const auto& p : order) {
      if (rows.count(p.Name)) out.push_back(rows.at(p.Name));
    }
    return out;
  }
  // Same message shape as the real repository's missing-name error.
  std::expected<domain::Profile, Error> GetByName(const Context&, const std::string& name) const override {
    calls.push_back("GetByName " + name);
    auto it = rows.find(name);
    if (it == rows.end())
      return std::unexpected(errors::Wrap("r.Profile.GetByName", errors::New("profile not found: " + name)));
    return it->second;
  }
  Error Create(const Context&, const domain::Profile& p) const override {
    calls.push_back("Create " + p.Name);
    // Refuses a duplicate name, as the database's unique key does.
    if (rows.count(p.Name)) return errors::New("duplicate name");
    rows[p.Name] = p;
    order.push_back(p);
    return {};
  }
  // Copies only key, account, enabled flag and UpdatedAt; an unknown name is ignored and still
  // succeeds.
  Error Update(const Context&, const domain::Profile& p) const override {
    calls.push_back("Update " + p.Name);
    auto it = rows.find(p.Name);
    if (it != rows.end()) {
      it->second.APIKey = p.APIKey;
      it->second.AccountID = p.AccountID;
      it->second.Enabled = p.Enabled;
      it->second.UpdatedAt = p.UpdatedAt;
    }
    return {};
  }
  // Deleting an unknown name succeeds, as in the database tests.
  Error Delete(const Context&, const std::string& name) const override {
    calls.push_back("Delete " + name);
    rows.erase(name);
    return {};
  }
  // Unlike Update, sets UpdatedAt to now; an unknown name is a silent success unless
  // failUpdateQuota is set.
  Error UpdateQuota(const Context&, const std::string& name, double spend, double limit, double percent,
                    const zarntypes::Time& lastSync, const std::string& syncError) const override {
    calls.push_back("UpdateQuota " + name);
    if (failUpdateQuota) return failUpdateQuota;
    auto it = rows.find(name);
    if (it != rows.end()) {
      it->second.MonthlySpendUSD = spend;
      it->second.MonthlyLimitUSD = limit;
      it->second.UsagePercent = percent;
      it->second.LastSync = lastSync;
      it->second.LastSyncError = syncError;
      it->second.UpdatedAt = zarntypes::Time::Now();
    }
    return {};
  }
};

// Provider client answering from maps the test fills: an unknown key gives an HTTP 401 error and
// an unknown account an HTTP 404 error, and each call is logged.
class Provider : public FireworksClient {
 public:
  std::map<std::string, std::expected<domain::AccountInfo, Error>> accounts;           // by API key
  std::map<std::string, std::expected<std::vector<domain::QuotaData>, Error>> quotas;  // by account
  mutable std::vector<std::string> calls;

  std::expected<domain::AccountInfo, Error> ResolveAccount(const Context&, const std::string& apiKey) const override {
    calls.push_back("ResolveAccount");
    auto it = accounts.find(apiKey);
    if (it == accounts.end()) return std::unexpected(errors::New("HTTP 401: invalid API key"));
    return it->second;
  }
  std::expected<std::vector<domain::QuotaData>, Error> FetchQuota(const Context&, const std::string& accountID,
                                                                  const std::string&) const override {
    calls.push_back("FetchQuota " + accountID);
    auto it = quotas.find(accountID);
    if (it == quotas.end()) return std::unexpected(errors::New("HTTP 404: account not found"));
    return it->second;
  }
};

}  // namespace quotarium::service::fakes
