// Opens one PostgreSQL connection pool from a few settings, proves it with a
// ping, and hands out handles over it.
//
//   auto pg = zarnpostgres::New(ctx, {zarnpostgres::WithHost("db:5432"),
//                                     zarnpostgres::WithAuth("app", password),
//                                     zarnpostgres::WithDB("quotarium"),
//                                     zarnpostgres::WithSSLMode("")});
//   auto db = (*pg)->StdDB();        // the generic SQL handle
//   log.Info("db", {"dsn", (*pg)->DSN()});   // password shown as xxxxx
//   (*pg)->Close();
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/sql.hpp"
#include "sdk/zarntrace/trace.hpp"

namespace zarnpostgres {

using platform::errors::Error;

// The connection URL being built, and the tracer.
struct pgURL {
  std::string scheme = "postgres";
  std::string user, password;
  bool hasUser = false;
  std::string host;
  std::string path;  // the database name
  std::vector<std::pair<std::string, std::string>> query;
  std::shared_ptr<zarntrace::Tracer> tracer;
  std::string String() const;
};

using Option = std::function<void(pgURL&)>;
Option WithHost(std::string host);
Option WithAuth(std::string user, std::string password);
Option WithDB(std::string name);
// Adds sslmode to the URL; an empty mode leaves the client library's default.
Option WithSSLMode(std::string mode);
Option WithTracer(std::shared_ptr<zarntrace::Tracer> tracer);
Option withQueryParam(std::string key, std::string value);

// What ExecContext returns: the command tag ("UPDATE 3").
class commandTagResult {
 public:
  explicit commandTagResult(std::string tag) : tag(std::move(tag)) {}
  std::pair<int64_t, Error> LastInsertId() const { return {0, {}}; }
  std::pair<int64_t, Error> RowsAffected() const;

 private:
  std::string tag;
};

// What QueryContext returns.
class rowsAdapter {
 public:
  explicit rowsAdapter(platform::sql::Rows rows) : rows(std::move(rows)) {}
  bool Next() { return rows.Next(); }
  Error Scan(std::initializer_list<platform::sql::Dest> dests) const { return rows.Scan(dests); }
  Error Err() const { return rows.Err(); }
  std::vector<std::string> Columns() const { return rows.Columns(); }
  Error Close() {
    rows.Close();
    return {};
  }

 private:
  platform::sql::Rows rows;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::expected<commandTagResult, Error> ExecContext(const platform::context::Context& ctx,
                                                             const std::string& query,
                                                             std::vector<platform::sql::Arg> args = {}) = 0;
  virtual std::expected<rowsAdapter, Error> QueryContext(const platform::context::Context& ctx,
                                                         const std::string& query,
                                                         std::vector<platform::sql::Arg> args = {}) = 0;
};

class Postgres : public std::enable_shared_from_this<Postgres> {
 public:
  Postgres(pgURL url, std::shared_ptr<zarntrace::Tracer> tracer) : url(std::move(url)), tracer(std::move(tracer)) {}

  Error Ping(const platform::context::Context& ctx) const;
  // The URL with the password replaced by "xxxxx".
  std::string DSN() const;
  std::shared_ptr<platform::sql::DB> StdDB() const;
  // Waits for connections in use; afterwards every use fails. Without a pool, does nothing.
  void Close();
  std::shared_ptr<Executor> QueryExecutor();

 private:
  friend std::expected<std::shared_ptr<Postgres>, Error> New(const platform::context::Context&, std::vector<Option>);
  friend class poolExecutor;
  std::shared_ptr<platform::sql::Pool> underlying;
  pgURL url;
  std::shared_ptr<zarntrace::Tracer> tracer;
};

std::expected<std::shared_ptr<Postgres>, Error> New(const platform::context::Context& ctx, std::vector<Option> options);

// A context whose statements run inside `tx` when given to the executor.
platform::context::Context WithTx(const platform::context::Context& ctx, std::shared_ptr<platform::sql::Tx> tx);

}  // namespace zarnpostgres
