// The HTTP server as a lifecycle worker: fixed network time-outs, a graceful
// shutdown limit, and start/stop records.
//
//   zarnhttpserver::Server srv(root.AsHandler(), log, {zarnhttpserver::WithAddr(":9000")});
//   app.AddWorker(&srv);   // Start serves until Stop
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/server.hpp"
#include "sdk/zarnapp/app.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnhttpserver {

using platform::errors::Error;
using Duration = std::chrono::nanoseconds;

class Server;
using Option = std::function<void(Server&)>;

class Server : public zarnapp::Worker {
 public:
  Server(platform::http::Handler handler, std::shared_ptr<const zarnlogger::Logger> log,
         std::vector<Option> options = {});

  // Logs "HTTP server started", then serves until Stop; a listen failure
  // returns "zarnhttpserver: listen and serve: %w".
  Error Start(const platform::context::Context& ctx) override;
  // Waits up to the shutdown limit for requests in flight; "zarnhttpserver: shutdown: %w" when they outlast it.
  Error Stop(const platform::context::Context& ctx) override;

  std::unique_ptr<platform::http::Server> underlying;
  std::string addr = ":8080";
  Duration readTimeout = std::chrono::seconds(15);
  Duration writeTimeout = std::chrono::seconds(15);
  Duration idleTimeout = std::chrono::seconds(60);
  Duration shutdownTimeout = std::chrono::seconds(5);
  std::shared_ptr<const zarnlogger::Logger> log;
  // Requests served on the event loop without a fiber (handlers that never wait); none by default.
  std::function<bool(const platform::http::Request&)> runInline;
};

Option WithAddr(std::string addr);
// Shorter limits, for tests.
Option WithTimeouts(Duration read, Duration write, Duration idle, Duration shutdown);

// Requests whose handler never waits (in-memory files), served on the event
// loop without starting a fiber.
Option WithInline(std::function<bool(const platform::http::Request&)> pick);

// New as in the other packages: the server with its defaults and the options applied.
std::unique_ptr<Server> New(platform::http::Handler handler, std::shared_ptr<const zarnlogger::Logger> log,
                            std::vector<Option> options = {});

}  // namespace zarnhttpserver
