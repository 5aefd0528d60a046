#include "cmd/quotarium/commands.hpp"
#include "internal/builder/builder.hpp"
#include "internal/config/config.hpp"
#include "sdk/zarnmigration/migration.hpp"
#include "sdk/zarnpostgres/postgres.hpp"

namespace quotarium::main {

void runMigrate(const LoggerPtr& log) {
  const auto bg = platform::context::Background();
  auto cfg = config::Load();
  if (!cfg) {
    log->Error("config.Load", {"error", cfg.error()});
    return;
  }
  auto pg = zarnpostgres::New(bg, builder::DatabaseOptions(cfg->Database));
  if (!pg) {
    log->Error("zarnpostgres.New", {"error", pg.error()});
    return;
  }
  struct CloseOnExit {
    std::shared_ptr<zarnpostgres::Postgres> pg;
    ~CloseOnExit() { pg->Close(); }
  } closer{*pg};

  auto migrator = zarnmigration::New(
      (*pg)->StdDB(), {zarnmigration::WithDirectory("./migrations"), zarnmigration::WithPlaceholderStyle("dollar"),
                       zarnmigration::WithLogger(log)});
  if (!migrator) {
    log->Error("zarnmigration.New", {"error", migrator.error()});
    return;
  }
  if (auto err = (*migrator)->Apply(bg)) {
    log->Error("migration failed", {"error", err});
    return;
  }
  log->Info("migrations applied successfully");
}

}  // namespace quotarium::main
