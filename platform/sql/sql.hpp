// A small SQL interface over libpq with a connection pool.
//
// Statements use positional parameters ($1, $2, ...). Rows are read by column
// position into typed destinations; types with an SQL form (Scan/Value
// methods) plug in directly. A context that ends aborts the running statement
// on the server.
//
//   auto db = sql::Open("postgres://app:secret@localhost/quotarium");
//   auto rows = (*db)->Query(ctx, "SELECT ID, NAME FROM PROFILES WHERE ENABLED = $1", {true});
//   while (rows->Next()) { rows->Scan({&id, &name}); }
//   if (auto err = rows->Err()) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/sql/value.hpp"

struct pg_result;  // libpq's result, opaque here: users of this header need no libpq

namespace platform::sql {

// A text column that may be NULL.
struct NullString {
  std::string String;
  bool Valid = false;
};

// A statement parameter.
class Arg {
 public:
  Arg(std::nullptr_t) : v_(Null{}) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(bool b) : v_(b) {}
  Arg(int v) : v_(static_cast<int64_t>(v)) {}
  Arg(int64_t v) : v_(v) {}
  Arg(double v) : v_(v) {}
  Arg(chrono::Time t) : v_(std::move(t)) {}
  Arg(Bytes b) : v_(std::move(b)) {}
  Arg(const NullString& s) : v_(s.Valid ? Value(s.String) : Value(Null{})) {}
  template <class T>
  requires requires(const T& t) {
    { t.Value() } -> std::convertible_to<Value>;
  }
  Arg(const T& t) : v_(t.Value()) {}
  const Value& Get() const { return v_; }

 private:
  Value v_;
};

// Where Scan puts one column.
class Dest {
 public:
  Dest(std::string* p);
  Dest(NullString* p);
  Dest(int64_t* p);
  Dest(int32_t* p);
  Dest(double* p);
  Dest(bool* p);
  Dest(chrono::Time* p);
  Dest(Value* p);
  template <class T>
  requires requires(T& t, const Value& v) {
    { t.Scan(v) } -> std::same_as<errors::Error>;
  }
  Dest(T* p) : set_([p](const Value& v) { return p->Scan(v); }) {}
  errors::Error Set(const Value& v) const { return set_(v); }

 private:
  friend class Rows;
  std::function<errors::Error(const Value&)> set_;
  // Text destinations, which a text column fills without an intermediate value.
  std::string* text_ = nullptr;
  NullString* nullText_ = nullptr;
};

const errors::Error& ErrNoRows();    // "sql: no rows in result set"
const errors::Error& ErrConnDone();  // "sql: database is closed"

class Pool;
struct Conn;  // one server session; defined where the pool lives

// The outcome of a statement that returns no rows.
class Result {
 public:
  explicit Result(std::string tag) : tag_(std::move(tag)) {}
  const std::string& CommandTag() const { return tag_; }
  int64_t RowsAffected() const;

 private:
  std::string tag_;
};

// A fully read result set.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}
  bool Next();
  errors::Error Scan(std::initializer_list<Dest> dests) const;
  errors::Error Err() const { return {}; }
  std::vector<std::string> Columns() const;
  void Close() { res_.reset(); }

 private:
  std::shared_ptr<pg_result> res_;
  int row_ = -1;
};

// The first row of a query, or its error.
class Row {
 public:
  Row(errors::Error err) : err_(std::move(err)) {}
  Row(Rows rows) : rows_(std::move(rows)) {}
  // ErrNoRows when the query gave none.
  errors::Error Scan(std::initializer_list<Dest> dests);

 private:
  errors::Error err_;
  Rows rows_;
};

// Statements on one connection inside BEGIN ... COMMIT.
class Tx {
 public:
  ~Tx();
  Tx(Tx&&) noexcept;
  std::expected<Result, errors::Error> Exec(const context::Context& ctx, const std::string& query,
                                            std::vector<Arg> args = {});
  std::expected<Rows, errors::Error> Query(const context::Context& ctx, const std::string& query,
                                           std::vector<Arg> args = {});
  errors::Error Commit();
  // A roll-back after the commit does nothing.
  errors::Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  std::expected<std::shared_ptr<pg_result>, errors::Error> run(const context::Context& ctx, const std::string& query,
                                                               const std::vector<Arg>& args);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A handle over a pool; copies share it.
class DB {
 public:
  explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::expected<Result, errors::Error> Exec(const context::Context& ctx, const std::string& query,
                                            std::vector<Arg> args = {}) const;
  std::expected<Rows, errors::Error> Query(const context::Context& ctx, const std::string& query,
                                           std::vector<Arg> args = {}) const;
  Row QueryRow(const context::Context& ctx, const std::string& query, std::vector<Arg> args = {}) const;
  std::expected<Tx, errors::Error> BeginTx(const context::Context& ctx) const;
  errors::Error Ping(const context::Context& ctx) const;

 private:
  std::expected<std::shared_ptr<pg_result>, errors::Error> run(const context::Context& ctx, const std::string& query,
                                                               const std::vector<Arg>& args) const;
  std::shared_ptr<Pool> pool_;
};

struct PoolOptions {
  int maxConns = 8;
  // An idle connection older than this is closed instead of reused.
  std::chrono::steady_clock::duration maxIdleTime = std::chrono::minutes(5);
  // Shown in error texts in place of the connection string (e.g. with the password masked).
  std::string display;
  // Texts never shown in an error, in any percent-encoding (passwords).
  std::vector<std::string> secrets;
};

// The message with every secret (plain or percent-encoded) replaced by "xxxxx".
std::string Redact(std::string message, const std::vector<std::string>& secrets);

// Connections made on demand, reused across threads, discarded when broken.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string; connects nothing yet.
  static std::expected<std::shared_ptr<Pool>, errors::Error> New(const std::string& conninfo, PoolOptions options = {});
  ~Pool();
  // Waits until connections in use have come back; afterwards every use fails.
  void Close();

 private:
  friend class DB;
  friend class Tx;
  struct State;  // sessions, waiters and settings
  explicit Pool(std::unique_ptr<State> state);
  std::expected<std::unique_ptr<Conn>, errors::Error> Acquire(const context::Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  std::unique_ptr<State> s_;
};

}  // namespace platform::sql
