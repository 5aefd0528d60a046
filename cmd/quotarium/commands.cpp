#include "cmd/quotarium/commands.hpp"

#include <string>

#include "internal/builder/builder.hpp"
#include "internal/core/controller/web/web.hpp"
#include "sdk/zarnapp/app.hpp"
#include "sdk/zarnhttpserver/server.hpp"

namespace quotarium::main {

// Closes the database pool at the end of the shutdown.
struct closerAdapter : zarnapp::Closer {
  std::shared_ptr<zarnpostgres::Postgres> db;
  explicit closerAdapter(std::shared_ptr<zarnpostgres::Postgres> d) : db(std::move(d)) {}
  platform::errors::Error Stop(const platform::context::Context&) override {
    if (db) db->Close();
    return {};
  }
};

void runApp(const LoggerPtr& log) {
  auto app = builder::Build(log);
  if (!app) {
    log->Error("build failed", {"error", app.error()});
    return;
  }
  auto runner = zarnapp::New(log);

  // The server's handler owns the routers, and through them the controllers,
  // the service and the pool: a request still running past the shutdown
  // limit never meets them destroyed.
  auto root = std::make_shared<platform::http::Router>();
  root->Use(app->OpsCtrl->CountRequests());
  root->Use(web::SecurityHeaders());
  root->Get("/healthz", app->OpsCtrl->Healthz());
  root->Get("/readyz", app->OpsCtrl->Readyz());
  root->Get("/metrics", app->OpsCtrl->Metrics());
  root->Mount("/", platform::http::Router::Shared(app->WebCtrl->Routes()));
  root->Mount("/api", platform::http::Router::Shared(app->APICtrl->Routes()));
  if (!app->OpsCtrl->AccessControlled()) {
    // The server listens on every interface.
    log->Warn("no access control: anyone who reaches this port can change accounts");
  }

  std::string addr = ":" + std::to_string(app->Cfg.Server.Port);
  std::shared_ptr<zarnhttpserver::Server> server = zarnhttpserver::New(
      platform::http::Router::Shared(root), log,
      {zarnhttpserver::WithAddr(addr), zarnhttpserver::WithInline([](const platform::http::Request& r) {
         // The module files are in memory: nothing on their way blocks.
         return (r.method == "GET" || r.method == "HEAD") && r.path.starts_with("/static/");
       })});
  // With a shutdown delay, SIGTERM first turns /readyz to 503 and waits, serving on.
  if (app->Cfg.Ops.ShutdownDelay.count() > 0) {
    runner.AddWorker(std::make_shared<ops::Drain>(app->OpsCtrl, app->Cfg.Ops.ShutdownDelay));
  }
  runner.AddWorker(server);
  runner.AddWorker(app->SchedCtrl);
  if (app->AlertsCtrl) runner.AddWorker(app->AlertsCtrl);
  runner.AddCloser(closerAdapter{app->DB});

  auto [ctx, cancel] = platform::context::WithCancel(platform::context::Background());
  runner.Run(ctx, cancel);
}

void Dispatch(const LoggerPtr& log, const std::vector<std::string_view>& args) {
  if (args.empty()) {
    runApp(log);
  } else if (args[0] == "migrate") {
    runMigrate(log);
  } else {
    log->Error("unknown command", {"command", args[0]});
  }
}

}  // namespace quotarium::main
