/*
 * Builds a PostgreSQL URL from options, opens a pool with the URL, and hands the pool a masked
 * display form and the password as a secret. It then pings, closing the pool and failing if the
 * ping fails. The Executor runs each Exec or Query inside a tracing span. A statement goes through
 * the transaction stored in the context by WithTx if there is one, otherwise through the pool.
 * StdDB and the executor create new handles over the same shared pool.
 */
#include "sdk/zarnpostgres/postgres.hpp"

#include <charconv>
#include <cstdint>

namespace zarnpostgres {

namespace errors = platform::errors;
namespace sql = platform::sql;
using platform::context::Context;

namespace {

// The context key of a transaction: an 8-bit value private to this package.
enum class ctxKey : uint8_t { tx = 0 };
// The address of this object, not its value, is passed as the context key.
const ctxKey kTxKey = ctxKey::tx;

// The unreserved characters of URI syntax (RFC 3986), which never need percent-encoding.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Every other byte, unless listed in keep, becomes "%" plus two uppercase hex digits. For '@'
// (0x40), c >> 4 is 4 and c & 15 is 0, giving "%40"; a space gives "%20".
std::string Escape(std::string_view s, std::string_view keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// With a user set, ":" and a password (or "xxxxx" when masking) are always written, so an empty
// password gives "user:@host". The host is copied unescaped. Query keys and values keep nothing
// beyond the unreserved set, so "=" in a value becomes "%3D".
std::string Render(const pgURL& u, bool mask) {
  std::string out = u.scheme + "://";
  if (u.hasUser) {
    // User information keeps the sub-delimiters and escapes "@", ":", "/" and "?".
    out += Escape(u.user, "$&+,;=");
    out += ":" + (mask ? std::string("xxxxx") : Escape(u.password, "$&+,;="));
    out += "@";
  }
  out += u.host;
  if (!u.path.empty()) out += "/" + Escape(u.path, "$&+,;=:@");
  for (size_t i = 0; i < u.query.size(); ++i) {
    out += (i == 0 ? "?" : "&") + Escape(u.query[i].first, "") + "=" + Escape(u.query[i].second, "");
  }
  return out;
}

class poolExecutorImpl;

}  // namespace

// Unmasked: this is the form handed to the pool.
std::string pgURL::String() const { return Render(*this, false); }

Option WithHost(std::string host) {
  return [h = std::move(host)](pgURL& u) { u.host = h; };
}
Option WithAuth(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](pgURL& u) {
    u.user = user;
    u.password = password;
    u.hasUser = true;
  };
}
Option WithDB(std::string name) {
  return [n = std::move(name)](pgURL& u) { u.path = n; };
}
// An empty value adds nothing, and a repeated key is appended rather than replaced.
Option withQueryParam(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](pgURL& u) {
    if (value.empty()) return;
    u.query.emplace_back(key, value);
  };
}
Option WithSSLMode(std::string mode) { return withQueryParam("sslmode", std::move(mode)); }
Option WithTracer(std::shared_ptr<zarntrace::Tracer> tracer) {
  return [t = std::move(tracer)](pgURL& u) { u.tracer = t; };
}

// The error part is always empty.
std::pair<int64_t, Error> commandTagResult::RowsAffected() const { return {sql::Result(tag).RowsAffected(), {}}; }

// Holds a shared pointer to Postgres, so the pool's owner outlives every executor.
class poolExecutor : public Executor {
 public:
  explicit poolExecutor(std::shared_ptr<Postgres> pg) : pg(std::move(pg)) {}

  std::expected<commandTagResult, Error> ExecContext(const Context& ctx, const std::string& query,
                                                     std::vector<sql::Arg> args) override {
    // The span starts before the statement, the guard ends it on every return path, and the
    // statement runs with the span's context.
    auto [spanCtx, span] = pg->tracer->StartSpan(ctx, "Postgres.Exec");
    struct End {
      std::shared_ptr<zarntrace::Span> s;
      ~End() { s->End(); }
    } end{span};
    // Reads back what WithTx stored; with no stored value the pointer is null and the pool is
    // used.
    if (auto tx = std::static_pointer_cast<const std::shared_ptr<sql::Tx>>(spanCtx.Value(&kTxKey))) {
      auto res = (*tx)->Exec(spanCtx, query, std::move(args));
      if (!res) return std::unexpected(errors::Wrap("tx.Exec", res.error()));
      return commandTagResult(res->CommandTag());
    }
    auto res = sql::DB(pg->underlying).Exec(spanCtx, query, std::move(args));
    if (!res) return std::unexpected(errors::Wrap("pg.underlying.Exec", res.error()));
    return commandTagResult(res->CommandTag());
  }

  std::expected<rowsAdapter, Error> QueryContext(const Context& ctx, const std::string& query,
                                                 std::vector<sql::Arg> args) override {
    auto [spanCtx, span] = pg->tracer->StartSpan(ctx, "Postgres.Query");
    struct End {
      std::shared_ptr<zarntrace::Span> s;
      ~End() { s->End(); }
    } end{span};
    if (auto tx = std::static_pointer_cast<const std::shared_ptr<sql::Tx>>(spanCtx.Value(&kTxKey))) {
      auto rows = (*tx)->Query(spanCtx, query, std::move(args));
      if (!rows) return std::unexpected(errors::Wrap("tx.Query", rows.error()));
      return rowsAdapter(std::move(*rows));
    }
    auto rows = sql::DB(pg->underlying).Query(spanCtx, query, std::move(args));
    if (!rows) return std::unexpected(errors::Wrap("pg.underlying.Query", rows.error()));
    return rowsAdapter(std::move(*rows));
  }

 private:
  std::shared_ptr<Postgres> pg;
};

// The transaction pointer is kept inside another shared pointer in the context, so the context
// shares ownership of the transaction.
Context WithTx(const Context& ctx, std::shared_ptr<sql::Tx> tx) {
  return platform::context::WithValue(ctx, &kTxKey, std::make_shared<const std::shared_ptr<sql::Tx>>(std::move(tx)));
}

Error Postgres::Ping(const Context& ctx) const {
  // Without a pool the ping fails with ErrConnDone instead of touching a null pool.
  if (!underlying) return errors::Wrap("pg.underlying.Ping", sql::ErrConnDone());
  return errors::Wrap("pg.underlying.Ping", sql::DB(underlying).Ping(ctx));
}

// Masks only when a user is set and the password is non-empty; otherwise the rendered text is the
// real URL.
std::string Postgres::DSN() const { return Render(url, url.hasUser && !url.password.empty()); }

std::shared_ptr<sql::DB> Postgres::StdDB() const { return std::make_shared<sql::DB>(underlying); }

void Postgres::Close() {
  if (underlying) underlying->Close();
}

// shared_from_this needs this Postgres to be owned by a shared_ptr, as New ensures; otherwise it
// throws std::bad_weak_ptr.
std::shared_ptr<Executor> Postgres::QueryExecutor() { return std::make_shared<poolExecutor>(shared_from_this()); }

// Options run in order on a fresh URL, and a missing tracer becomes a no-op tracer.
std::expected<std::shared_ptr<Postgres>, Error> New(const Context& ctx, std::vector<Option> options) {
  pgURL url;
  for (auto& opt : options) opt(url);
  auto tracer = url.tracer ? url.tracer : zarntrace::NewNoopTracer();
  auto pg = std::make_shared<Postgres>(url, tracer);
  // Error texts of libpq quote the connection string: show the masked form,
  // and never the password in any encoding.
  sql::PoolOptions poolOptions;
  poolOptions.display = pg->DSN();
  if (url.hasUser) poolOptions.secrets = {url.password};
  auto pool = sql::Pool::New(url.String(), poolOptions);
  if (!pool) return std::unexpected(errors::Wrap("sql.ParseConfig", pool.error()));
  pg->underlying = *pool;
  // Closing the pool before returning the ping error means the caller never gets a handle to an
  // unreachable database.
  if (Error err = pg->Ping(ctx)) {
    pg->underlying->Close();
    return std::unexpected(errors::Wrap("pg.Ping", err));
  }
  return pg;
}

}  // namespace zarnpostgres
