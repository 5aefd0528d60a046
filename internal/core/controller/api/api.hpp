// The JSON API under "/api": list profiles and quotas, create, toggle and
// delete profiles, synchronise all; list alerts, set a profile's alert
// thresholds and send a test alert; spend history with projections. Answers are JSON objects ({"edges": [...]},
// {"edge": {...}} or {"error": {"message": ...}}); keys never appear in them.
//
//   auto api = api::New(api::AsService(svc), log);
//   root.Mount("/api", api->Routes()->AsHandler());
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/domain.hpp"
#include "platform/http/router.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace quotarium::api {

using platform::context::Context;
using platform::errors::Error;
namespace http = platform::http;

// What the API needs of the service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error CreateProfile(const Context& ctx, domain::Profile profile) const = 0;
  virtual Error DeleteProfile(const Context& ctx, const std::string& name) const = 0;
  virtual std::expected<std::vector<domain::Profile>, Error> GetAllProfiles(const Context& ctx) const = 0;
  virtual std::expected<std::vector<domain::Profile>, Error> GetEnabledProfiles(const Context& ctx) const = 0;
  virtual Error SyncAll(const Context& ctx) const = 0;
  virtual Error ToggleProfile(const Context& ctx, const std::string& name) const = 0;
  // Alerts; a service without them lists none and refuses the rest.
  virtual std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context&, const std::string&) const {
    return std::vector<domain::AlertEvent>();
  }
  virtual Error SetAlertThresholds(const Context&, const std::string&, std::optional<std::vector<double>>) const {
    return platform::errors::New("alerts are not available");
  }
  virtual bool AlertsSent() const { return false; }
  virtual std::expected<int, Error> SendTestAlert(const Context&) const {
    return std::unexpected(platform::errors::New("no webhook URL is configured"));
  }
  // Spend history of every profile (or one), the last `days` days, with this month's projection.
  struct History {
    std::string Name;
    std::vector<domain::SpendSample> Points;
    std::optional<domain::Projection> Projection;
  };
  virtual std::expected<std::vector<History>, Error> GetHistory(const Context&, int, const std::string&) const {
    return std::vector<History>();
  }
  // Changes whenever a history answer could but for the clock; "" when unknown (nothing is cached).
  virtual std::expected<std::string, Error> HistoryStamp(const Context&) const { return std::string(); }
};

// Any type with those operations, seen as a Service.
template <class S>
std::shared_ptr<const Service> AsService(std::shared_ptr<const S> s) {
  struct Adapter : Service {
    std::shared_ptr<const S> s;
    explicit Adapter(std::shared_ptr<const S> p) : s(std::move(p)) {}
    Error CreateProfile(const Context& c, domain::Profile p) const override {
      return s->CreateProfile(c, std::move(p));
    }
    Error DeleteProfile(const Context& c, const std::string& n) const override { return s->DeleteProfile(c, n); }
    std::expected<std::vector<domain::Profile>, Error> GetAllProfiles(const Context& c) const override {
      return s->GetAllProfiles(c);
    }
    std::expected<std::vector<domain::Profile>, Error> GetEnabledProfiles(const Context& c) const override {
      return s->GetEnabledProfiles(c);
    }
    Error SyncAll(const Context& c) const override { return s->SyncAll(c); }
    Error ToggleProfile(const Context& c, const std::string& n) const override { return s->ToggleProfile(c, n); }
    std::expected<std::vector<domain::AlertEvent>, Error> ListAlerts(const Context& c,
                                                                     const std::string& p) const override {
      return s->ListAlerts(c, p);
    }
    Error SetAlertThresholds(const Context& c, const std::string& n,
                             std::optional<std::vector<double>> t) const override {
      return s->SetAlertThresholds(c, n, std::move(t));
    }
    bool AlertsSent() const override { return s->AlertsSent(); }
    std::expected<int, Error> SendTestAlert(const Context& c) const override { return s->SendTestAlert(c); }
    std::expected<std::vector<History>, Error> GetHistory(const Context& c, int days,
                                                          const std::string& p) const override {
      auto h = s->GetHistory(c, days, p, platform::chrono::Time::Now());
      if (!h) return std::unexpected(h.error());
      std::vector<History> out;
      out.reserve(h->size());
      for (auto& x : *h) out.push_back(History{std::move(x.Name), std::move(x.Points), std::move(x.Projection)});
      return out;
    }
    std::expected<std::string, Error> HistoryStamp(const Context& c) const override { return s->HistoryStamp(c); }
  };
  return std::make_shared<Adapter>(std::move(s));
}

// The largest create request read; a larger one is answered 413.
inline constexpr size_t kMaxRequestBytes = 64 << 10;

// The last history answers, by query, each kept while the store's history
// stamp and the minute are those it was made under: reading and thinning
// every sample again per request costs far more than asking for the stamp.
class HistoryCache {
 public:
  std::shared_ptr<const std::string> Find(const std::string& key, const std::string& stamp) const;
  void Put(const std::string& key, const std::string& stamp, std::shared_ptr<const std::string> body);

 private:
  struct Entry {
    std::string key, stamp;
    std::shared_ptr<const std::string> body;
  };
  static constexpr size_t kEntries = 8;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // most recent last
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(std::shared_ptr<const Service> svc, std::shared_ptr<const zarnlogger::Logger> log)
      : svc(std::move(svc)), log(std::move(log)) {}

  // The router with the request chain (recovery, request id, access records)
  // and the six routes; writes from other sites are refused. The controller must be owned by a shared_ptr (New).
  std::shared_ptr<http::Router> Routes() const;

  std::shared_ptr<const Service> svc;
  std::shared_ptr<const zarnlogger::Logger> log;
  // Wrappers after the request chain and before the cross-site check (access control).
  std::vector<http::Middleware> guards;
  std::shared_ptr<HistoryCache> historyCache = std::make_shared<HistoryCache>();

 private:
  void handleAPIProfiles(http::ResponseWriter& w, http::Request& r) const;
  void handleAPIQuotas(http::ResponseWriter& w, http::Request& r) const;
  void handleAPISync(http::ResponseWriter& w, http::Request& r) const;
  void handleAPICreateProfile(http::ResponseWriter& w, http::Request& r) const;
  void handleAPIToggleProfile(http::ResponseWriter& w, http::Request& r) const;
  void handleAPIDeleteProfile(http::ResponseWriter& w, http::Request& r) const;
  void handleAPIAlerts(http::ResponseWriter& w, http::Request& r) const;
  void handleAPISetAlertThresholds(http::ResponseWriter& w, http::Request& r) const;
  void handleAPITestAlert(http::ResponseWriter& w, http::Request& r) const;
  void handleAPIHistory(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, std::shared_ptr<const zarnlogger::Logger> log);

// A JSON answer: Content-Type application/json, the value and a newline.
template <class T>
void writeJSON(http::ResponseWriter& w, const T& value);
// The JSON text writeJSON sends, newline included.
template <class T>
std::string encodeJSON(const T& value);
void writeJSONError(http::ResponseWriter& w, int status, const std::string& message);

// True when a browser marks the request as sent from another site
// (Sec-Fetch-Site cross-site or same-site, or an Origin other than the Host).
bool crossSite(const http::Request& r);
// Answers 403 to every request but GET, HEAD and OPTIONS that crossSite marks.
http::Middleware refuseCrossSiteWrites(std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace quotarium::api
