// The service's settings: environment variables, completed by ".env" in the
// working directory. All ten are required; an empty value counts as given.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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

struct Config {
  config::App App;
  config::Server Server;
  config::Database Database;
  config::Scheduler Scheduler;
  config::Fireworks Fireworks;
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
                        r::F("Scheduler", &Config::Scheduler), r::F("Fireworks", &Config::Fireworks)});
}

std::expected<Config, platform::errors::Error> Load();

}  // namespace quotarium::config
