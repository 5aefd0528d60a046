/*
 * Reads the settings, opens the database pool and wires the repository, provider client, shared
 * metrics, optional webhook sender and service into the controllers returned in App. Each failing
 * step returns its error wrapped with the step's name. The sender and the alerts controller are
 * built only when a webhook URL is set, and they share one Wakeup that the service reaches through
 * options.wake. Finally the API controller gets the ops controller's Auth guard.
 */
#include "internal/builder/builder.hpp"

#include <unistd.h>

#include "internal/adapter/fireworks/client.hpp"
#include "internal/adapter/webhook/webhook.hpp"
#include "internal/core/repository/repository.hpp"
#include "internal/core/service/service.hpp"

namespace quotarium::builder {

namespace errors = platform::errors;

std::vector<zarnpostgres::Option> DatabaseOptions(const config::Database& db) {
  return {zarnpostgres::WithHost(db.Host), zarnpostgres::WithAuth(db.User, db.Password),
          zarnpostgres::WithDB(db.DBName), zarnpostgres::WithSSLMode(db.SSLMode)};
}

// "<APP__NAME>@<host>:<pid>": who claimed a sync run.
std::string Instance(const std::string& name) {
  // Zeroed, with gethostname limited to 255 bytes, so the name stays terminated; on failure it
  // stays empty, giving "name@:pid".
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  return name + "@" + host + ":" + std::to_string(::getpid());
}

std::expected<App, errors::Error> Build(std::shared_ptr<const zarnlogger::Logger> log) {
  // config::Load fails on an unknown BILLING__TIMEZONE, which is why the zone in the options below
  // is dereferenced without a check.
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(errors::Wrap("config.Load", cfg.error()));
  auto db = zarnpostgres::New(platform::context::Background(), DatabaseOptions(cfg->Database));
  if (!db) return std::unexpected(errors::Wrap("zarnpostgres.New", db.error()));
  auto handle = (*db)->StdDB();
  // The one repository serves both as the profile store and as the ops store.
  auto repo = std::make_shared<const repository::Repository>(repository::New(handle));
  auto fw = fireworks::New(cfg->Fireworks.APIURL, cfg->Fireworks.Proxy, log);
  // One Metrics instance is shared by the provider client, the service and the ops controller.
  auto counters = std::make_shared<metrics::Metrics>();
  fw->metrics = counters;

  // Crossings are always recorded; they are sent only when a webhook is set.
  service::Options options{.store = repo,
                           .thresholds = cfg->Alerts.Thresholds,
                           .zone = *platform::chrono::Location::Load(cfg->Billing.Timezone),
                           .retryMin = cfg->Alerts.RetryMin,
                           .maxAttempts = cfg->Alerts.MaxAttempts,
                           .retentionDays = cfg->History.RetentionDays,
                           .ops = repo,
                           .instance = Instance(cfg->App.Name),
                           .runTimeout = cfg->Ops.RunTimeout,
                           .syncConcurrency = static_cast<size_t>(cfg->Ops.SyncConcurrency),
                           .metrics = counters};
  std::shared_ptr<alerts::Wakeup> wake;
  // Without a webhook, options.sender and options.wake stay unset and wake stays null, so
  // AlertsCtrl is nullptr.
  if (!cfg->Alerts.WebhookURL.empty()) {
    auto sender = webhook::New({.url = cfg->Alerts.WebhookURL,
                                .format = cfg->Alerts.Format,
                                .secret = cfg->Alerts.Secret,
                                .proxy = cfg->Alerts.Proxy});
    if (!sender) return std::unexpected(errors::Wrap("webhook.New", sender.error()));
    wake = std::make_shared<alerts::Wakeup>();
    options.sender = *sender;
    // The lambda holds its own shared_ptr, so the Wakeup lives as long as the service keeps this
    // function.
    options.wake = [wake] { wake->Notify(); };
  }
  std::shared_ptr<const service::Service> svc = service::NewService(repo, fw, log, std::move(options));
  // Members are initialized in the listed order, so every use of cfg precedes the move into Cfg;
  // moving it earlier would hand emptied settings to the later controllers.
  App app{
      .WebCtrl = web::New(log),
      .APICtrl = api::New(api::AsService(svc), log),
      .SchedCtrl = scheduler::New(scheduler::AsService(svc), cfg->Scheduler.Cron, log),
      .AlertsCtrl = wake ? alerts::New(alerts::AsService(svc), wake, log) : nullptr,
      .OpsCtrl = ops::New(ops::AsService(svc),
                          {.tokens = cfg->Ops.AuthTokens,
                           .proxyHeader = cfg->Ops.TrustedProxyHeader,
                           .trustedProxies = cfg->Ops.TrustedProxies,
                           .newestMigration = QUOTARIUM_NEWEST_MIGRATION,
                           .version = QUOTARIUM_VERSION},
                          counters, log),
      .DB = *db,
      .Cfg = std::move(*cfg),
      .Log = log,
  };
  // Appended after both controllers exist, so the API checks use the ops controller's tokens and
  // trusted proxies.
  app.APICtrl->guards.push_back(app.OpsCtrl->Auth());
  log->Info("app built successfully");
  return app;
}

}  // namespace quotarium::builder
