// Puts the service together: settings, database pool, profile store,
// provider client, alert sender, service and the controllers. The only place where
// concrete components are chosen; everything else receives its collaborators.
//
//   auto app = builder::Build(log);   // "config.Load: ..." or "zarnpostgres.New: ..." on failure
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/core/controller/alerts/alerts.hpp"
#include "internal/core/controller/api/api.hpp"
#include "internal/core/controller/ops/ops.hpp"
#include "internal/core/controller/scheduler/scheduler.hpp"
#include "internal/core/controller/web/web.hpp"
#include "sdk/zarnpostgres/postgres.hpp"

namespace quotarium::builder {

struct App {
  std::shared_ptr<web::Controller> WebCtrl;
  std::shared_ptr<api::Controller> APICtrl;
  std::shared_ptr<scheduler::Controller> SchedCtrl;
  std::shared_ptr<alerts::Controller> AlertsCtrl;  // nullptr: no webhook, nothing to deliver
  std::shared_ptr<ops::Controller> OpsCtrl;        // metrics, health, readiness, access control
  std::shared_ptr<zarnpostgres::Postgres> DB;
  config::Config Cfg;
  std::shared_ptr<const zarnlogger::Logger> Log;
};

std::expected<App, platform::errors::Error> Build(std::shared_ptr<const zarnlogger::Logger> log);

// The pool options for the database section (shared with the migrate command).
std::vector<zarnpostgres::Option> DatabaseOptions(const config::Database& db);

}  // namespace quotarium::builder
