/*
 * Brings a schema up to date from migration files read from a directory or from an in-memory
 * name-to-text map. Both sources turn file names into a version list through
 * validateAndSortVersions, which rejects any up script without a down script and sorts versions as
 * bytes. New runs the options in order, then insists on a source and checks its versions once.
 * Apply creates the tracking table if needed, reads the recorded versions, and runs each
 * unrecorded up script in sorted order. A version is recorded with its script, inside one
 * transaction unless WithNoTransaction was given, and Apply stops at the first failure.
 */
#include "sdk/zarnmigration/migration.hpp"

#include <algorithm>
#include <set>

#include "platform/fs/fs.hpp"

namespace zarnmigration {

namespace errors = platform::errors;

namespace {

// Default logger, so that log is never null and calls on it need no check.
class discardLogger : public Logger {
 public:
  void Info(std::string_view, const zarnlogger::Args&) const override {}
  void Error(std::string_view, const zarnlogger::Args&) const override {}
};

// Forwards both levels to a zarnlogger logger, which WithLogger has already checked is non-null.
class loggerAdapter : public Logger {
 public:
  explicit loggerAdapter(std::shared_ptr<const zarnlogger::Logger> l) : l_(std::move(l)) {}
  void Info(std::string_view msg, const zarnlogger::Args& args) const override { l_->Info(msg, args); }
  void Error(std::string_view msg, const zarnlogger::Args& args) const override { l_->Error(msg, args); }

 private:
  std::shared_ptr<const zarnlogger::Logger> l_;
};

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads versions from a directory listing and scripts from "<path>/<version>.up.sql" or
// ".down.sql", joined with "/".
class dirSource : public migrationSource {
 public:
  explicit dirSource(std::string path) : path(std::move(path)) {}

  std::expected<std::vector<std::string>, errors::Error> Versions() const override {
    auto names = extractVersionsFromOS();
    if (!names) return std::unexpected(names.error());
    return validateAndSortVersions(*names);
  }
  std::expected<std::string, errors::Error> ReadUp(const std::string& v) const override {
    return Read(path + "/" + v + ".up.sql");
  }
  std::expected<std::string, errors::Error> ReadDown(const std::string& v) const override {
    return Read(path + "/" + v + ".down.sql");
  }

 private:
  // Skips directories, so a subdirectory named "nested.up.sql" yields no version.
  std::expected<std::vector<std::string>, errors::Error> extractVersionsFromOS() const {
    auto entries = platform::fs::ReadDir(path);
    if (!entries) return std::unexpected(errors::Wrap("os.ReadDir", entries.error()));
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      if (!e.isDir) names.push_back(e.name);
    }
    return names;
  }
  static std::expected<std::string, errors::Error> Read(const std::string& file) {
    auto text = platform::fs::ReadFile(file);
    if (!text) return std::unexpected(errors::Wrap("os.ReadFile", text.error()));
    return text;
  }
  std::string path;
};

// Only names without "/" count as versions, so files in subfolders of the map are ignored.
class embedSource : public migrationSource {
 public:
  explicit embedSource(EmbedFS files) : files(std::move(files)) {}
  std::expected<std::vector<std::string>, errors::Error> Versions() const override {
    std::vector<std::string> names;
    for (const auto& [name, _] : files) {
      if (name.find('/') == std::string::npos) names.push_back(name);
    }
    return validateAndSortVersions(names);
  }
  std::expected<std::string, errors::Error> ReadUp(const std::string& v) const override { return Read(v + ".up.sql"); }
  std::expected<std::string, errors::Error> ReadDown(const std::string& v) const override {
    return Read(v + ".down.sql");
  }

 private:
  // A missing name yields an error whose cause is ErrNotExist, wrapped like a failed file read.
  std::expected<std::string, errors::Error> Read(const std::string& name) const {
    auto it = files.find(name);
    if (it == files.end()) {
      return std::unexpected(errors::Wrap(
          "fs.ReadFile", errors::WithCause("open " + name + ": file does not exist", platform::fs::ErrNotExist())));
    }
    return it->second;
  }
  EmbedFS files;
};

}  // namespace

// Names with neither suffix are ignored, and duplicates collapse in the sets. A version with only
// a down script is dropped silently. Example: {"2_b.up.sql", "2_b.down.sql", "10_a.up.sql",
// "10_a.down.sql"} gives ["10_a", "2_b"], because '1' sorts before '2'.
std::expected<std::vector<std::string>, errors::Error> validateAndSortVersions(const std::vector<std::string>& names) {
  std::set<std::string> up, down;
  for (const auto& n : names) {
    // 7 and 9 are the lengths of ".up.sql" and ".down.sql"; removing them leaves the bare version.
    if (EndsWith(n, ".up.sql"))
      up.insert(n.substr(0, n.size() - 7));
    else if (EndsWith(n, ".down.sql"))
      down.insert(n.substr(0, n.size() - 9));
  }
  // Collected from the sorted set, so the message lists versions in order, e.g. "[0001_a 0003_c]".
  std::vector<std::string> missing;
  for (const auto& v : up) {
    if (!down.count(v)) missing.push_back(v);
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& v : missing) list += (list.empty() ? "" : " ") + v;
    return std::unexpected(errors::New("missing .down.sql for versions: [" + list + "]"));
  }
  return std::vector<std::string>(up.begin(), up.end());  // std::set orders byte by byte
}

// The source stays null until an option sets one; New rejects a Migrator without it.
Migrator::Migrator(std::shared_ptr<platform::sql::DB> db) : db(std::move(db)), log(std::make_shared<discardLogger>()) {}

Option WithDirectory(std::string path) {
  return [p = std::move(path)](Migrator& m) { m.source = std::make_shared<dirSource>(p); };
}
Option WithEmbedFS(EmbedFS files) {
  return [f = std::move(files)](Migrator& m) { m.source = std::make_shared<embedSource>(f); };
}
// Only "dollar" changes the placeholder; any other value makes paramPlaceholder return "?".
Option WithPlaceholderStyle(std::string style) {
  return [s = std::move(style)](Migrator& m) { m.placeholder = s; };
}
Option WithLogger(std::shared_ptr<const Logger> logger) {
  // A null logger falls back to the discard logger.
  return [l = std::move(logger)](Migrator& m) { m.log = l ? l : std::make_shared<discardLogger>(); };
}
// A null zarnlogger logger goes through the other overload, which substitutes the discard logger.
Option WithLogger(std::shared_ptr<const zarnlogger::Logger> logger) {
  if (!logger) return WithLogger(std::shared_ptr<const Logger>());
  return WithLogger(std::shared_ptr<const Logger>(std::make_shared<loggerAdapter>(std::move(logger))));
}
Option WithTableName(std::string name) {
  return [n = std::move(name)](Migrator& m) { m.tableName = n; };
}
Option WithNoTransaction() {
  return [](Migrator& m) { m.noTransaction = true; };
}

// Options run in the order given, so a later source or table name replaces an earlier one.
// Versions is called here only to fail early; Apply reads the source again, so files changed in
// between are seen there.
std::expected<std::shared_ptr<Migrator>, errors::Error> New(std::shared_ptr<platform::sql::DB> db,
                                                            std::vector<Option> options) {
  auto m = std::make_shared<Migrator>(std::move(db));
  for (auto& opt : options) opt(*m);
  if (!m->source) {
    return std::unexpected(
        errors::New("zarnmigration: no migration source configured; use WithEmbedFS or WithDirectory"));
  }
  if (auto v = m->source->Versions(); !v) return std::unexpected(errors::Wrap("zarnmigration.New", v.error()));
  return m;
}

// n is used only in dollar style: n = 1 gives "$1", otherwise the result is "?" for every n.
std::string Migrator::paramPlaceholder(int n) const { return placeholder == "dollar" ? "$" + std::to_string(n) : "?"; }

// The table name is pasted into the SQL text, so it must be a valid identifier. There is no "IF
// NOT EXISTS"; an error whose message contains "already exists" counts as success.
errors::Error Migrator::ensureTable(const Context& ctx) const {
  auto res = db->Exec(ctx, "CREATE TABLE " + tableName +
                               " (\n\t\t\tversion VARCHAR(255) PRIMARY KEY,\n\t\t\tapplied_at TIMESTAMP DEFAULT "
                               "CURRENT_TIMESTAMP\n\t\t)");
  if (res) return {};
  // isTableAlreadyExists: a table left by an earlier run is what we want.
  if (res.error().Message().find("already exists") != std::string::npos) return {};
  return errors::Wrap("mg.db.ExecContext", res.error());
}

// The map is used as a set. Its values are always true, and its keys sort by bytes, which Current
// relies on.
std::expected<std::map<std::string, bool>, errors::Error> Migrator::getApplied(const Context& ctx) const {
  auto rows = db->Query(ctx, "SELECT version FROM " + tableName + " ORDER BY version");
  if (!rows) return std::unexpected(errors::Wrap("mg.db.QueryContext", rows.error()));
  std::map<std::string, bool> applied;
  while (rows->Next()) {
    std::string v;
    if (auto err = rows->Scan({&v})) return std::unexpected(errors::Wrap("rows.Scan", err));
    applied[v] = true;
  }
  if (auto err = rows->Err()) return std::unexpected(errors::Wrap("rows.Err", err));
  return applied;
}

errors::Error Migrator::executeUp(const Context& ctx, const std::string& version, const std::string& script) const {
  return noTransaction ? executeUpNoTx(ctx, version, script) : executeUpTx(ctx, version, script);
}

// The guard is declared after tx and so is destroyed before it. It calls Rollback on every exit,
// including after a successful Commit, and ignores the result. Script and record share the
// transaction, so a failure leaves neither behind.
errors::Error Migrator::executeUpTx(const Context& ctx, const std::string& version, const std::string& script) const {
  auto tx = db->BeginTx(ctx);
  if (!tx) return errors::Wrap("mg.db.BeginTx", tx.error());
  struct RollbackOnExit {
    platform::sql::Tx& tx;
    ~RollbackOnExit() { (void)tx.Rollback(); }
  } guard{*tx};
  if (auto res = tx->Exec(ctx, script); !res) return errors::Wrap("tx.ExecContext", res.error());
  auto rec = tx->Exec(ctx, "INSERT INTO " + tableName + " (version) VALUES (" + paramPlaceholder(1) + ")", {version});
  if (!rec) return errors::Wrap("mg.recordVersion", errors::Wrap("exec", rec.error()));
  return errors::Wrap("tx.Commit", tx->Commit());
}

// Script and record run as separate statements. If the script fails, nothing is recorded and the
// next Apply reruns the whole script. If only the insert fails, the script's changes stay
// unrecorded.
errors::Error Migrator::executeUpNoTx(const Context& ctx, const std::string& version, const std::string& script) const {
  if (auto res = db->Exec(ctx, script); !res) return errors::Wrap("mg.db.ExecContext", res.error());
  auto rec = db->Exec(ctx, "INSERT INTO " + tableName + " (version) VALUES (" + paramPlaceholder(1) + ")", {version});
  if (!rec) return errors::Wrap("mg.recordVersion", errors::Wrap("exec", rec.error()));
  return {};
}

// Pending means not recorded, not higher than Current. With "0002" applied and a new "0001" added,
// "0001" still runs. Versions applied before a failure stay applied.
errors::Error Migrator::Apply(const Context& ctx) const {
  RETURN_IF_ERROR(errors::Wrap("mg.ensureTable", ensureTable(ctx)));
  auto applied = getApplied(ctx);
  if (!applied) return errors::Wrap("mg.getApplied", applied.error());
  auto versions = source->Versions();
  if (!versions) return errors::Wrap("mg.source.Versions", versions.error());
  std::vector<std::string> pending;
  for (const auto& v : *versions) {
    if (!applied->count(v)) pending.push_back(v);
  }
  if (pending.empty()) {
    log->Info("no pending migrations", {});
    return {};
  }
  for (const auto& v : pending) {
    auto script = source->ReadUp(v);
    // A script that cannot be read stops Apply without a log entry.
    if (!script) return errors::Wrap("version " + v, script.error());
    if (errors::Error err = executeUp(ctx, v, *script)) {
      log->Error("migration failed, stopping", {"version", v, "error", err});
      return errors::Wrap("version " + v, err);
    }
    log->Info("migration applied", {"version", v});
  }
  return {};
}

std::expected<std::string, errors::Error> Migrator::Current(const Context& ctx) const {
  if (errors::Error err = ensureTable(ctx)) return std::unexpected(errors::Wrap("mg.ensureTable", err));
  auto applied = getApplied(ctx);
  if (!applied) return std::unexpected(errors::Wrap("mg.getApplied", applied.error()));
  // rbegin is the greatest key in byte order, e.g. "2_b" over "10_a". On a fresh database the
  // table is created and the result is empty.
  return applied->empty() ? std::string() : applied->rbegin()->first;
}

}  // namespace zarnmigration
