#include "internal/builder/builder.hpp"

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

std::expected<App, errors::Error> Build(std::shared_ptr<const zarnlogger::Logger> log) {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(errors::Wrap("config.Load", cfg.error()));
  auto db = zarnpostgres::New(platform::context::Background(), DatabaseOptions(cfg->Database));
  if (!db) return std::unexpected(errors::Wrap("zarnpostgres.New", db.error()));
  auto handle = (*db)->StdDB();
  auto repo = std::make_shared<const repository::Repository>(repository::New(handle));
  auto fw = fireworks::New(cfg->Fireworks.APIURL, cfg->Fireworks.Proxy, log);

  // Crossings are always recorded; they are sent only when a webhook is set.
  service::AlertOptions alertOptions{.store = repo,
                                     .thresholds = cfg->Alerts.Thresholds,
                                     .zone = *platform::chrono::Location::Load(cfg->Billing.Timezone),
                                     .retryMin = cfg->Alerts.RetryMin,
                                     .maxAttempts = cfg->Alerts.MaxAttempts,
                                     .retentionDays = cfg->History.RetentionDays};
  std::shared_ptr<alerts::Wakeup> wake;
  if (!cfg->Alerts.WebhookURL.empty()) {
    auto sender = webhook::New({.url = cfg->Alerts.WebhookURL,
                                .format = cfg->Alerts.Format,
                                .secret = cfg->Alerts.Secret,
                                .proxy = cfg->Alerts.Proxy});
    if (!sender) return std::unexpected(errors::Wrap("webhook.New", sender.error()));
    wake = std::make_shared<alerts::Wakeup>();
    alertOptions.sender = *sender;
    alertOptions.wake = [wake] { wake->Notify(); };
  }
  std::shared_ptr<const service::Service> svc = service::NewService(repo, fw, log, std::move(alertOptions));
  App app{
      .WebCtrl = web::New(log),
      .APICtrl = api::New(api::AsService(svc), log),
      .SchedCtrl = scheduler::New(scheduler::AsService(svc), cfg->Scheduler.Cron, log),
      .AlertsCtrl = wake ? alerts::New(alerts::AsService(svc), wake, log) : nullptr,
      .DB = *db,
      .Cfg = std::move(*cfg),
      .Log = log,
  };
  log->Info("app built successfully");
  return app;
}

}  // namespace quotarium::builder
