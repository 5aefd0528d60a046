// The client of the provider's account API: resolves an API key to its
// account and fetches the account's monthly-spend quota, retrying failed
// fetches. A provider answer that names a suspended account becomes a
// domain::SuspendedError. The API key goes only into the Authorization header.
//
//   auto fw = fireworks::New("https://api.example.test", "", log);
//   auto account = fw->ResolveAccount(ctx, apiKey);          // AccountInfo
//   auto quotas = fw->FetchQuota(ctx, account->AccountID, apiKey);
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "internal/core/service/service.hpp"
#include "internal/metrics/metrics.hpp"
#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/httpclient/httpclient.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::fireworks {

using platform::context::Context;
using platform::errors::Error;

class Client : public service::FireworksClient {
 public:
  Client(std::string baseURL, std::shared_ptr<platform::httpclient::Client> httpClient,
         std::shared_ptr<const zarnlogger::Logger> log)
      : baseURL(std::move(baseURL)), httpClient(std::move(httpClient)), log(std::move(log)) {}

  std::expected<domain::AccountInfo, Error> ResolveAccount(const Context& ctx,
                                                           const std::string& apiKey) const override;
  std::expected<std::vector<domain::QuotaData>, Error> FetchQuota(const Context& ctx, const std::string& accountID,
                                                                  const std::string& apiKey) const override;

 private:
  std::expected<std::string, Error> httpGet(const Context& ctx, const std::string& path,
                                            const std::string& apiKey) const;
  std::expected<std::vector<domain::QuotaData>, Error> fetchQuotaOnce(const Context& ctx, const std::string& accountID,
                                                                      const std::string& apiKey) const;

  std::string baseURL;  // without trailing slashes
  std::shared_ptr<platform::httpclient::Client> httpClient;
  std::shared_ptr<const zarnlogger::Logger> log;

 public:
  std::shared_ptr<metrics::Metrics> metrics;  // counts requests by result; optional
};

// A malformed proxy is logged once and ignored; requests then go out directly.
std::shared_ptr<Client> New(std::string baseURL, const std::string& proxy,
                            std::shared_ptr<const zarnlogger::Logger> log);

// The pieces of the wire format, exposed for tests.
std::expected<std::vector<domain::QuotaData>, Error> parseQuotas(const std::string& body);
std::expected<domain::AccountInfo, Error> parseAccount(const std::string& body);
std::string accountIDFromName(const std::string& name);
Error errorFromStatus(int status, const std::string& body);

}  // namespace quotarium::fireworks
