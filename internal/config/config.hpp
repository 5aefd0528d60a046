// The service's settings: environment variables, completed by ".env" in the
// working directory. The first ten are required (an empty value counts as
// given); the alert, billing and history settings are optional, each with its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/reflect/reflect.hpp"

namespace quotarium::config {

struct App {
  std::string Name;  // APP__NAME
};
struct Server {
  uint64_t Port = 0;  // SERVER__PORT
};
struct Database {
  std::string Host;      // DATABASE__HOST, host or host:port
  std::string User;      // DATABASE__USER
  std::string Password;  // DATABASE__PASSWORD
  std::string DBName;    // DATABASE__DBNAME
  std::string SSLMode;   // DATABASE__SSLMODE, empty: the client's default
};
struct Scheduler {
  std::string Cron;  // SCHEDULER__CRON
};
struct Fireworks {
  std::string APIURL;  // FIREWORKS__API_URL
  std::string Proxy;   // FIREWORKS__PROXY, empty: none
};

// Spend alerts; with no webhook URL, crossings are recorded and shown only.
struct Alerts {
  std::vector<double> Thresholds = {50, 80, 100};                // ALERTS__THRESHOLDS, percentages of the limit
  std::string WebhookURL;                                        // ALERTS__WEBHOOK_URL
  std::string Format = "json";                                   // ALERTS__FORMAT: json or slack
  std::string Secret;                                            // ALERTS__SECRET: whsec_<base64>, signs deliveries
  std::chrono::nanoseconds RetryMin = std::chrono::seconds(30);  // ALERTS__RETRY_MIN
  int64_t MaxAttempts = 8;                                       // ALERTS__MAX_ATTEMPTS
  std::string Proxy;                                             // ALERTS__PROXY, empty: direct
};
struct Billing {
  std::string Timezone = "UTC";  // BILLING__TIMEZONE: the zone of the monthly period
};
// Operations: several instances, draining, access control.
struct Operations {
  std::chrono::nanoseconds ShutdownDelay{0};  // SERVER__SHUTDOWN_DELAY: /readyz 503 this long first
  std::vector<std::string> AuthTokens;        // SERVER__AUTH_TOKENS, comma-separated
  std::string TrustedProxyHeader;             // SERVER__TRUSTED_PROXY_HEADER
  std::vector<std::string> TrustedProxies;    // SERVER__TRUSTED_PROXIES, addresses or CIDR ranges
  std::chrono::nanoseconds RunTimeout = std::chrono::minutes(30);  // SCHEDULER__RUN_TIMEOUT
  int64_t SyncConcurrency = 1;  // SCHEDULER__SYNC_CONCURRENCY: accounts fetched at once by a sync (1 to 64)
};
struct History {
  int64_t RetentionDays = 400;  // HISTORY__RETENTION_DAYS: spend samples older than this are pruned
};

struct Config {
  config::App App;
  config::Server Server;
  config::Database Database;
  config::Scheduler Scheduler;
  config::Fireworks Fireworks;
  // Optional sections, read by Load after the required ones (not by the loader's walk).
  config::Alerts Alerts;
  config::Billing Billing;
  config::History History;
  config::Operations Ops;
};

namespace r = platform::reflect;
inline auto Describe(const App*) { return r::Record<App>("config.App", {r::F("Name", &App::Name)}); }
inline auto Describe(const Server*) { return r::Record<Server>("config.Server", {r::F("Port", &Server::Port)}); }
inline auto Describe(const Database*) {
  return r::Record<Database>(
      "config.Database",
      {r::F("Host", &Database::Host), r::F("User", &Database::User), r::F("Password", &Database::Password),
       r::F("DBName", &Database::DBName), r::F("SSLMode", &Database::SSLMode)});
}
inline auto Describe(const Scheduler*) {
  return r::Record<Scheduler>("config.Scheduler", {r::F("Cron", &Scheduler::Cron)});
}
inline auto Describe(const Fireworks*) {
  return r::Record<Fireworks>(
      "config.Fireworks", {r::F("APIURL", &Fireworks::APIURL, R"(env:"API_URL")"), r::F("Proxy", &Fireworks::Proxy)});
}
inline auto Describe(const Config*) {
  return r::Record<Config>(
      "config.Config", {r::F("App", &Config::App), r::F("Server", &Config::Server), r::F("Database", &Config::Database),
                        r::F("Scheduler", &Config::Scheduler), r::F("Fireworks", &Config::Fireworks),
                        r::F("Alerts", &Config::Alerts, R"(env:"-")"), r::F("Billing", &Config::Billing, R"(env:"-")"),
                        r::F("History", &Config::History, R"(env:"-")"), r::F("Ops", &Config::Ops, R"(env:"-")")});
}

// The ten required settings through the configuration loader, then the
// optional ones; a malformed optional value fails with "<VARIABLE>: <reason>".
std::expected<Config, platform::errors::Error> Load();

// "50, 80,100" as sorted percentages in (0, 1000], duplicates dropped, at most 10.
std::expected<std::vector<double>, platform::errors::Error> ParsePercentages(std::string_view text);

}  // namespace quotarium::config
