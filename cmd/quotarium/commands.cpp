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
  root->Use(web::SecurityHeaders());
  root->Mount("/", platform::http::Router::Shared(app->WebCtrl->Routes()));
  root->Mount("/api", platform::http::Router::Shared(app->APICtrl->Routes()));

  std::string addr = ":" + std::to_string(app->Cfg.Server.Port);
  std::shared_ptr<zarnhttpserver::Server> server = zarnhttpserver::New(
      platform::http::Router::Shared(root), log,
      {zarnhttpserver::WithAddr(addr), zarnhttpserver::WithInline([](const platform::http::Request& r) {
         // The module files are in memory: nothing on their way blocks.
         return (r.method == "GET" || r.method == "HEAD") && r.path.starts_with("/static/");
       })});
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
