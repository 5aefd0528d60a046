// Brings a database schema up to date: applies, in order, the "up" scripts of
// a migration source that are not yet recorded in the migrations table.
//
// Files are <version>.up.sql and <version>.down.sql; versions sort as texts,
// byte by byte, so numbers need leading zeros. Down scripts must exist but are
// never run.
//
//   auto m = zarnmigration::New(db, {zarnmigration::WithDirectory("./migrations"),
//                                    zarnmigration::WithPlaceholderStyle("dollar"),
//                                    zarnmigration::WithLogger(log)});
//   if (m) err = (*m)->Apply(ctx);
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnmigration {

using platform::context::Context;
using platform::errors::Error;

// The logging this package needs.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, const zarnlogger::Args& args) const = 0;
  virtual void Error(std::string_view msg, const zarnlogger::Args& args) const = 0;
};

class migrationSource {
 public:
  virtual ~migrationSource() = default;
  virtual std::expected<std::vector<std::string>, platform::errors::Error> Versions() const = 0;
  virtual std::expected<std::string, platform::errors::Error> ReadUp(const std::string& version) const = 0;
  virtual std::expected<std::string, platform::errors::Error> ReadDown(const std::string& version) const = 0;
};

// A read-only file tree built into the program: file name -> content.
using EmbedFS = std::map<std::string, std::string>;

class Migrator {
 public:
  explicit Migrator(std::shared_ptr<platform::sql::DB> db);
  platform::errors::Error Apply(const Context& ctx) const;
  // The highest applied version, or the empty text when none is.
  std::expected<std::string, platform::errors::Error> Current(const Context& ctx) const;
  std::string paramPlaceholder(int n) const;

  std::shared_ptr<platform::sql::DB> db;
  std::shared_ptr<const migrationSource> source;
  std::string tableName = "schema_migrations";
  bool noTransaction = false;
  std::string placeholder = "?";
  std::shared_ptr<const Logger> log;

 private:
  platform::errors::Error ensureTable(const Context& ctx) const;
  std::expected<std::map<std::string, bool>, platform::errors::Error> getApplied(const Context& ctx) const;
  platform::errors::Error executeUp(const Context& ctx, const std::string& version, const std::string& script) const;
  platform::errors::Error executeUpTx(const Context& ctx, const std::string& version, const std::string& script) const;
  platform::errors::Error executeUpNoTx(const Context& ctx, const std::string& version,
                                        const std::string& script) const;
};

using Option = std::function<void(Migrator&)>;
Option WithDirectory(std::string path);
Option WithEmbedFS(EmbedFS files);
Option WithPlaceholderStyle(std::string style);
Option WithLogger(std::shared_ptr<const Logger> logger);
Option WithLogger(std::shared_ptr<const zarnlogger::Logger> logger);
Option WithTableName(std::string name);
Option WithNoTransaction();

std::expected<std::shared_ptr<Migrator>, platform::errors::Error> New(std::shared_ptr<platform::sql::DB> db,
                                                                      std::vector<Option> options = {});

// The version list of a set of file names, for any source.
std::expected<std::vector<std::string>, platform::errors::Error> validateAndSortVersions(
    const std::vector<std::string>& names);

}  // namespace zarnmigration
