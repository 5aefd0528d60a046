#include "cmd/quotarium/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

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

namespace {

// What the service needs before it serves anyone (event loop, signal pipe,
// database and listening sockets) and some room for clients.
constexpr int kMinFreeDescriptors = 32;

// How many more descriptors this process may open, counted up to `want`.
int FreeDescriptors(int want) {
  std::vector<int> fds;
  for (int i = 0; i < want; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size());
}

}  // namespace

void runApp(const LoggerPtr& log) {
  // A process started with its descriptor table (nearly) full says so
  // plainly instead of failing at whichever step runs out first.
  if (int free = FreeDescriptors(kMinFreeDescriptors); free < kMinFreeDescriptors) {
    log->Error("start failed", {"error", "too few file descriptors: " + std::to_string(free) + " free, " +
                                             std::to_string(kMinFreeDescriptors) +
                                             " needed (raise the limit: ulimit -n, LimitNOFILE)"});
    return;
  }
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
         // The module files are in memory and /healthz answers from the
         // process alone: nothing on their way blocks.
         return (r.method == "GET" || r.method == "HEAD") && (r.path.starts_with("/static/") || r.path == "/healthz");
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
