/*
 * Wraps the platform HTTP server as a lifecycle worker. The constructor applies the options to the
 * public fields, then copies address, time-outs and the inline picker into the platform server's
 * options. Fields changed after construction therefore never reach the underlying server; only the
 * log records read addr later. Start blocks in ListenAndServe and treats a closed server as
 * success, and Stop bounds the graceful shutdown by shutdownTimeout.
 */
#include "sdk/zarnhttpserver/server.hpp"

namespace zarnhttpserver {

namespace errors = platform::errors;

Server::Server(platform::http::Handler handler, std::shared_ptr<const zarnlogger::Logger> logger,
               std::vector<Option> options)
    : log(logger ? std::move(logger) : zarnlogger::Discard()) {
  for (auto& o : options) o(*this);
  platform::http::ServerOptions so;
  so.addr = addr;
  so.readTimeout = readTimeout;
  so.writeTimeout = writeTimeout;
  so.idleTimeout = idleTimeout;
  so.runInline = runInline;
  underlying = std::make_unique<platform::http::Server>(so, std::move(handler));
}

std::unique_ptr<Server> New(platform::http::Handler handler, std::shared_ptr<const zarnlogger::Logger> log,
                            std::vector<Option> options) {
  return std::make_unique<Server>(std::move(handler), std::move(log), std::move(options));
}

Option WithAddr(std::string a) {
  return [a = std::move(a)](Server& s) { s.addr = a; };
}

Option WithTimeouts(Duration read, Duration write, Duration idle, Duration shutdown) {
  return [=](Server& s) {
    s.readTimeout = read;
    s.writeTimeout = write;
    s.idleTimeout = idle;
    s.shutdownTimeout = shutdown;
  };
}

Option WithInline(std::function<bool(const platform::http::Request&)> pick) {
  return [pick = std::move(pick)](Server& s) { s.runInline = pick; };
}

Error Server::Start(const platform::context::Context&) {
  log->Info("HTTP server started", {"addr", addr});
  Error err = underlying->ListenAndServe();
  // A nil error, or ErrServerClosed after a Shutdown, counts as a normal end of serving.
  if (!err || errors::Is(err, platform::http::ErrServerClosed())) return {};
  return errors::Wrap("zarnhttpserver: listen and serve", err);
}

Error Server::Stop(const platform::context::Context& ctx) {
  log->Info("HTTP server stopping", {"addr", addr});
  auto [shutdownCtx, cancel] = platform::context::WithTimeout(ctx, shutdownTimeout);
  Error err = underlying->Shutdown(shutdownCtx);
  // The time-out context is cancelled as soon as Shutdown returns, to release it.
  cancel();
  if (err) return errors::Wrap("zarnhttpserver: shutdown", err);
  return {};
}

}  // namespace zarnhttpserver
