#include "platform/sql/sql.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/fiber/fiber.hpp"

namespace platform::sql {

// One server session, owned by the pool or by whoever acquired it.
struct Conn {
  PGconn* pg = nullptr;
  bool broken = false;
  // Set by Run when the server ended the session before running the
  // statement (nothing was sent, or it reported the session terminated).
  bool unsent = false;
  std::chrono::steady_clock::time_point idleSince;
  // Statements prepared on this session: query text to statement name.
  std::unordered_map<std::string, std::string> prepared;
  uint64_t lastStatement = 0;
  // What a cancel request needs (the server's process and key): the same for
  // the whole session, so made once.
  PGcancel* cancel = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (cancel) PQfreeCancel(cancel);
    if (pg) PQfinish(pg);
  }
};

struct Pool::State {
  std::string conninfo;
  PoolOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;
  // Callers waiting for a session, first come first served; each is woken
  // once for one returned session (all of them for a freed slot).
  std::deque<fiber::Waker*> waiters;
  int open = 0;
  bool closed = false;

  // Both with `mu` held.
  void WakeOne() {
    if (waiters.empty()) return;
    waiters.front()->Wake();
    waiters.pop_front();
  }
  void WakeAll() {
    for (fiber::Waker* w : waiters) w->Wake();
    waiters.clear();
    cv.notify_all();
  }

  std::expected<std::unique_ptr<Conn>, errors::Error> Connect(const context::Context& ctx);
  errors::Error Failure(const std::string& libpqMessage) const;
};

namespace {

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  for (auto& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

errors::Error ResultError(const PGresult* res, PGconn* pg) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return errors::New(Trimmed(PQerrorMessage(pg)));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return errors::New(std::string(severity ? severity : "ERROR") + ": " + primary + " (SQLSTATE " +
                     (state ? state : "") + ")");
}

std::string Encode(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return {};
        } else if constexpr (std::is_same_v<T, Bytes>) {
          static const char hex[] = "0123456789abcdef";
          std::string out = "\\x";
          for (unsigned char c : x.data) {
            out += hex[c >> 4];
            out += hex[c & 15];
          }
          return out;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          return std::string(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          // UTC, so that a TIMESTAMP column without zone holds the same instant.
          return chrono::FormatRFC3339(x.UTC(), true);
        }
      },
      v);
}

// "2025-03-01 10:15:30.123456+02" (with or without the zone) into a Time.
std::expected<chrono::Time, errors::Error> ParseTimestamp(std::string_view s, bool withZone) {
  auto bad = [&] { return std::unexpected(errors::New("cannot parse timestamp \"" + std::string(s) + "\"")); };
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return bad();
  auto num = [&](size_t pos, size_t n) {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int nsec = 0;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    int scale = 100'000'000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) nsec += (s[pos] - '0') * scale;
  }
  int offset = 0;
  if (withZone && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    std::string_view z = s.substr(pos + 1);
    int h = 0, m = 0, sec = 0;
    if (z.size() >= 2) h = (z[0] - '0') * 10 + (z[1] - '0');
    if (z.size() >= 5) m = (z[3] - '0') * 10 + (z[4] - '0');
    if (z.size() >= 8) sec = (z[6] - '0') * 10 + (z[7] - '0');
    offset = sign * (h * 3600 + m * 60 + sec);
  }
  auto utc = chrono::Date(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), nsec, nullptr);
  // Without a zone the column holds UTC (that is how times are written).
  return utc.Add(std::chrono::seconds(-offset)).Local();
}

// Whether Column hands the column over as its text (every type it does not convert).
bool ReadsAsText(Oid type) {
  switch (type) {
    case 16:
    case 17:
    case 20:
    case 21:
    case 23:
    case 26:
    case 700:
    case 701:
    case 1114:
    case 1184:
    case 1700:
      return false;
    default:
      return true;
  }
}

std::expected<Value, errors::Error> Column(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return Null{};
  std::string_view text(PQgetvalue(res, row, col), static_cast<size_t>(PQgetlength(res, row, col)));
  switch (PQftype(res, col)) {
    case 16:
      return Value(text == "t");
    case 20:
    case 21:
    case 23:
    case 26: {
      int64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      return Value(v);
    }
    case 700:
    case 701:
    case 1700: {
      double v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      return Value(v);
    }
    case 17: {
      Bytes b;
      auto hexval = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      for (size_t i = 2; i + 1 < text.size(); i += 2) {
        b.data.push_back(static_cast<char>(hexval(text[i]) << 4 | hexval(text[i + 1])));
      }
      return Value(std::move(b));
    }
    case 1114:
    case 1184: {
      auto t = ParseTimestamp(text, PQftype(res, col) == 1184);
      if (!t) return std::unexpected(t.error());
      return Value(*t);
    }
    default:
      return Value(std::string(text));
  }
}

errors::Error NullTo(const char* type) {
  return errors::New(std::string("converting NULL to ") + type + " is unsupported");
}

errors::Error Unsupported(const Value& v, const char* type) {
  return errors::New(std::string("unsupported Scan, storing driver.Value type ") + TypeName(v) + " into type " + type);
}

// A destination filled from one stored type; NULL and other types are refused.
template <class Stored, class T>
std::function<errors::Error(const Value&)> From(T* p, const char* type) {
  return [p, type](const Value& v) -> errors::Error {
    if (auto x = std::get_if<Stored>(&v)) {
      *p = static_cast<T>(*x);
      return {};
    }
    if (IsNull(v)) return NullTo(type);
    return Unsupported(v, (std::string("*") + type).c_str());
  };
}

Result TagOf(const std::shared_ptr<PGresult>& res) { return Result(res ? PQcmdStatus(res.get()) : ""); }

}  // namespace

const errors::Error& ErrNoRows() {
  static const errors::Error& e = *new errors::Error(errors::New("sql: no rows in result set"));  // never destroyed
  return e;
}

const errors::Error& ErrConnDone() {
  static const errors::Error& e = *new errors::Error(errors::New("sql: database is closed"));  // never destroyed
  return e;
}

Dest::Dest(std::string* p)
    : set_([p](const Value& v) -> errors::Error {
        if (auto s = std::get_if<std::string>(&v))
          *p = *s;
        else if (auto b = std::get_if<Bytes>(&v))
          *p = b->data;
        else if (IsNull(v))
          return NullTo("string");
        else if (auto i = std::get_if<int64_t>(&v))
          *p = std::to_string(*i);
        else
          return Unsupported(v, "*string");
        return {};
      }),
      text_(p) {}

Dest::Dest(NullString* p)
    : set_([p](const Value& v) -> errors::Error {
        if (IsNull(v)) {
          *p = NullString{};
          return {};
        }
        std::string s;
        if (auto err = Dest(&s).Set(v)) return err;
        *p = NullString{std::move(s), true};
        return {};
      }),
      nullText_(p) {}

Dest::Dest(int64_t* p) : set_(From<int64_t>(p, "int64")) {}
Dest::Dest(int32_t* p) : set_(From<int64_t>(p, "int32")) {}

Dest::Dest(double* p)
    : set_([p](const Value& v) -> errors::Error {
        if (auto d = std::get_if<double>(&v))
          *p = *d;
        else if (auto i = std::get_if<int64_t>(&v))
          *p = static_cast<double>(*i);
        else if (IsNull(v))
          return NullTo("float64");
        else
          return Unsupported(v, "*float64");
        return {};
      }) {}

Dest::Dest(bool* p) : set_(From<bool>(p, "bool")) {}
Dest::Dest(chrono::Time* p) : set_(From<chrono::Time>(p, "time.Time")) {}

Dest::Dest(Value* p)
    : set_([p](const Value& v) -> errors::Error {
        *p = v;
        return {};
      }) {}

int64_t Result::RowsAffected() const {
  size_t i = tag_.size();
  while (i > 0 && tag_[i - 1] >= '0' && tag_[i - 1] <= '9') --i;
  int64_t n = 0;
  std::from_chars(tag_.data() + i, tag_.data() + tag_.size(), n);
  return n;
}

bool Rows::Next() {
  if (!res_) return false;
  if (row_ + 1 >= PQntuples(res_.get())) {
    row_ = PQntuples(res_.get());
    return false;
  }
  ++row_;
  return true;
}

errors::Error Rows::Scan(std::initializer_list<Dest> dests) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_.get())) return errors::New("sql: Scan called without calling Next");
  if (static_cast<int>(dests.size()) != PQnfields(res_.get())) {
    return errors::New("sql: expected " + std::to_string(PQnfields(res_.get())) +
                       " destination arguments in Scan, not " + std::to_string(dests.size()));
  }
  int col = 0;
  for (const Dest& d : dests) {
    if ((d.text_ || d.nullText_) && ReadsAsText(PQftype(res_.get(), col))) {
      // Straight from the result into the destination's own buffer.
      const bool null = PQgetisnull(res_.get(), row_, col);
      if (!null || d.nullText_) {
        std::string& s = d.text_ ? *d.text_ : d.nullText_->String;
        if (null) {
          s.clear();
        } else {
          s.assign(PQgetvalue(res_.get(), row_, col), static_cast<size_t>(PQgetlength(res_.get(), row_, col)));
        }
        if (d.nullText_) d.nullText_->Valid = !null;
        ++col;
        continue;
      }
    }
    auto v = Column(res_.get(), row_, col);
    errors::Error err = v ? d.Set(*v) : v.error();
    if (err) {
      return errors::WithCause("sql: Scan error on column index " + std::to_string(col) + ", name \"" +
                                   PQfname(res_.get(), col) + "\": " + err.Message(),
                               err);
    }
    ++col;
  }
  return {};
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> out;
  if (!res_) return out;
  for (int i = 0; i < PQnfields(res_.get()); ++i) out.emplace_back(PQfname(res_.get(), i));
  return out;
}

errors::Error Row::Scan(std::initializer_list<Dest> dests) {
  if (err_) return err_;
  if (!rows_.Next()) return ErrNoRows();
  return rows_.Scan(dests);
}

constexpr size_t kMaxPrepared = 256;  // per session; further statements run unprepared

// Sessions are non-blocking: what was sent is pushed out, and a result is
// read, while only the caller waits (fiber::Wait), never its I/O thread.
bool Flush(PGconn* pg) {
  for (;;) {
    int r = PQflush(pg);
    if (r <= 0) return r == 0;
    fiber::FdWait fd{.fd = PQsocket(pg), .events = fiber::kRead | fiber::kWrite};
    fiber::Wait({&fd, 1}, fiber::Clock::time_point::max());
    if ((fd.ready & fiber::kRead) && !PQconsumeInput(pg)) return false;
  }
}

// The next result of the statement sent last, or nullptr after the last one.
PGresult* NextResult(PGconn* pg) {
  while (PQisBusy(pg)) {
    fiber::FdWait fd{.fd = PQsocket(pg)};
    fiber::Wait({&fd, 1}, fiber::Clock::time_point::max());
    if (!PQconsumeInput(pg)) break;  // the result then says what went wrong
  }
  return PQgetResult(pg);
}

// Runs one statement on a session.
std::expected<std::shared_ptr<PGresult>, errors::Error> Run(Conn& conn, const context::Context& ctx,
                                                            const std::string& query, const std::vector<Arg>& args) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (!conn.cancel) conn.cancel = PQgetCancel(conn.pg);
  PGcancel* cancel = conn.cancel;
  auto reg = ctx.OnDone([cancel] {
    char buf[256];
    if (cancel) PQcancel(cancel, buf, sizeof buf);
  });
  // Single statements are prepared once per session and then run by name,
  // so the server parses and plans them once. A text with ";" may hold
  // several statements (migrations): it goes through the simple protocol.
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(args.size());
  for (const auto& a : args) texts.push_back(Encode(a.Get()));
  for (size_t i = 0; i < args.size(); ++i) values.push_back(IsNull(args[i].Get()) ? nullptr : texts[i].c_str());
  const bool preparable =
      query.find(';') == std::string::npos && (conn.prepared.contains(query) || conn.prepared.size() < kMaxPrepared);
  std::string statement;
  errors::Error prepareFailure;
  std::shared_ptr<PGresult> last;
  int sent = 0;
  if (preparable) {
    auto known = conn.prepared.find(query);
    if (known != conn.prepared.end()) {
      statement = known->second;
    } else {
      std::string name = "quotarium_" + std::to_string(++conn.lastStatement);
      if (PQsendPrepare(conn.pg, name.c_str(), query.c_str(), static_cast<int>(args.size()), nullptr) &&
          Flush(conn.pg)) {
        sent = 1;
        while (PGresult* r = NextResult(conn.pg)) {
          std::shared_ptr<PGresult> res(r, PQclear);
          if (PQresultStatus(r) != PGRES_COMMAND_OK && !prepareFailure) prepareFailure = ResultError(r, conn.pg);
          last = std::move(res);
        }
        if (!prepareFailure) {
          conn.prepared.emplace(query, name);
          statement = name;
        }
      } else {
        prepareFailure = errors::New(Trimmed(PQerrorMessage(conn.pg)));
      }
    }
  }
  if (prepareFailure) {
    // Refused at preparation: `sent` and `last` tell whether the session had ended.
  } else if (!statement.empty()) {
    sent = PQsendQueryPrepared(conn.pg, statement.c_str(), static_cast<int>(args.size()), values.data(), nullptr,
                               nullptr, 0);
  } else if (args.empty()) {
    // The simple protocol accepts several statements separated by semicolons.
    sent = PQsendQuery(conn.pg, query.c_str());
  } else {
    sent = PQsendQueryParams(conn.pg, query.c_str(), static_cast<int>(args.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (sent && !prepareFailure && !Flush(conn.pg)) sent = 0;
  errors::Error failure = prepareFailure;
  if (!failure && !sent) {
    failure = errors::New(Trimmed(PQerrorMessage(conn.pg)));
  } else if (!failure) {
    while (PGresult* r = NextResult(conn.pg)) {
      std::shared_ptr<PGresult> res(r, PQclear);
      auto st = PQresultStatus(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY && !failure) {
        failure = ResultError(r, conn.pg);
      }
      last = std::move(res);
    }
  }
  reg.Reset();  // waits for a cancel in progress: `cancel` stays with the session
  if (PQstatus(conn.pg) != CONNECTION_OK) {
    conn.broken = true;
    // The server ends an idle session (shutdown, terminate, idle time-out)
    // before reading what we sent: the statement never ran.
    const char* state = last ? PQresultErrorField(last.get(), PG_DIAG_SQLSTATE) : nullptr;
    std::string_view code = state ? state : "";
    conn.unsent = !sent || code == "57P01" || code == "57P05";
  }
  if (failure) {
    // A prepared statement goes stale when its table changes shape: outside
    // a transaction it is prepared anew and run once more at once; otherwise
    // it is prepared anew next time.
    if (!statement.empty()) {
      conn.prepared.erase(query);
      const char* state = last ? PQresultErrorField(last.get(), PG_DIAG_SQLSTATE) : nullptr;
      if (state && std::string_view(state) == "0A000" && PQstatus(conn.pg) == CONNECTION_OK &&
          PQtransactionStatus(conn.pg) == PQTRANS_IDLE) {
        return Run(conn, ctx, query, args);
      }
    }
    if (auto err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(failure);
  }
  return last;
}

std::string Redact(std::string message, const std::vector<std::string>& secrets) {
  // Percent-escapes are decoded into a shadow text that remembers where each
  // byte came from, so a secret is found however it was encoded.
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string decoded;
    std::vector<size_t> from, to;
    for (size_t i = 0; i < message.size();) {
      size_t width = 1;
      char c = message[i];
      if (c == '%' && i + 2 < message.size() && hexval(message[i + 1]) >= 0 && hexval(message[i + 2]) >= 0) {
        c = static_cast<char>(hexval(message[i + 1]) << 4 | hexval(message[i + 2]));
        width = 3;
      }
      decoded += c;
      from.push_back(i);
      to.push_back(i + width);
      i += width;
    }
    std::string out;
    size_t copied = 0;
    for (size_t at = decoded.find(secret); at != std::string::npos; at = decoded.find(secret, at + secret.size())) {
      out.append(message, copied, from[at] - copied).append("xxxxx");
      copied = to[at + secret.size() - 1];
    }
    out.append(message, copied);
    message = std::move(out);
  }
  return message;
}

Pool::Pool(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::expected<std::shared_ptr<Pool>, errors::Error> Pool::New(const std::string& conninfo, PoolOptions options) {
  auto state = std::make_unique<State>();
  state->conninfo = conninfo;
  state->options = std::move(options);
  std::shared_ptr<Pool> pool(new Pool(std::move(state)));
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? Trimmed(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return std::unexpected(pool->s_->Failure(msg));
  }
  PQconninfoFree(opts);
  return pool;
}

errors::Error Pool::State::Failure(const std::string& libpqMessage) const {
  std::string msg = libpqMessage;
  if (!options.display.empty()) {
    for (size_t at = msg.find(conninfo); !conninfo.empty() && at != std::string::npos;
         at = msg.find(conninfo, at + options.display.size())) {
      msg.replace(at, conninfo.size(), options.display);
    }
  }
  return errors::New(Redact(std::move(msg), options.secrets));
}

Pool::~Pool() {
  std::lock_guard lock(s_->mu);
  s_->idle.clear();
}

std::expected<std::unique_ptr<Conn>, errors::Error> Pool::State::Connect(const context::Context& ctx) {
  auto conn = std::make_unique<Conn>();
  // Keepalives and a user time-out find a link that dropped silently within
  // about a minute instead of the kernel's two hours. They come first, so
  // that the same keys in the connection string win.
  const char* keys[] = {
      "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname",
      nullptr};
  const char* values[] = {"1", "30", "10", "3", "60000", conninfo.c_str(), nullptr};
  conn->pg = PQconnectStartParams(keys, values, 1);
  if (!conn->pg) return std::unexpected(errors::New("out of memory"));
  if (PQstatus(conn->pg) == CONNECTION_BAD) return std::unexpected(Failure(Trimmed(PQerrorMessage(conn->pg))));
  // Server notices would go to standard error, outside the JSON log.
  PQsetNoticeProcessor(
      conn->pg, [](void*, const char*) {}, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return std::unexpected(Failure(Trimmed(PQerrorMessage(conn->pg))));
    if (auto err = ctx.Err()) return std::unexpected(err);
    fiber::FdWait fd{.fd = PQsocket(conn->pg), .events = st == PGRES_POLLING_READING ? fiber::kRead : fiber::kWrite};
    fiber::Wait({&fd, 1}, fiber::Clock::now() + std::chrono::milliseconds(100));
    if (!fd.ready) continue;
    st = PQconnectPoll(conn->pg);
  }
  if (PQsetnonblocking(conn->pg, 1) != 0) return std::unexpected(Failure(Trimmed(PQerrorMessage(conn->pg))));
  return conn;
}

namespace {

// An idle connection has nothing to read (we never LISTEN). If it has, the
// server has most likely ended the session (restart, terminate, idle
// time-out: a FATAL message and the close); it is not worth keeping either way.
bool StillUsable(const Conn& conn, std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration maxIdle) {
  if (now - conn.idleSince > maxIdle) return false;
  pollfd pfd{PQsocket(conn.pg), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

}  // namespace

std::expected<std::unique_ptr<Conn>, errors::Error> Pool::Acquire(const context::Context& ctx) {
  State& st = *s_;
  std::unique_lock lock(st.mu);
  for (;;) {
    if (st.closed) return std::unexpected(ErrConnDone());
    while (!st.idle.empty()) {
      // Most recently used first: the likeliest to be alive and warm.
      auto c = std::move(st.idle.back());
      st.idle.pop_back();
      if (StillUsable(*c, std::chrono::steady_clock::now(), st.options.maxIdleTime)) return c;
      --st.open;
      lock.unlock();
      c.reset();  // closes it outside the lock
      lock.lock();
      if (st.closed) return std::unexpected(ErrConnDone());
    }
    if (st.open < st.options.maxConns) {
      ++st.open;
      lock.unlock();
      auto c = st.Connect(ctx);
      if (!c) {
        lock.lock();
        --st.open;
        st.WakeAll();
      }
      return c;
    }
    if (auto err = ctx.Err()) {
      st.WakeOne();  // a session this waiter was woken for goes to the next one
      return std::unexpected(err);
    }
    fiber::Waker waker;
    st.waiters.push_back(&waker);
    lock.unlock();
    {
      auto reg = ctx.OnDone([&waker] { waker.Wake(); });
      fiber::Wait({}, fiber::Clock::now() + std::chrono::seconds(1), &waker);
    }
    lock.lock();
    std::erase(st.waiters, &waker);
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  bool reusable = !conn->broken && PQstatus(conn->pg) == CONNECTION_OK && PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
  std::unique_ptr<Conn> drop;  // closed outside the lock
  State& st = *s_;
  std::lock_guard lock(st.mu);
  if (reusable && !st.closed) {
    conn->idleSince = std::chrono::steady_clock::now();
    st.idle.push_back(std::move(conn));
    // One idle session serves one waiter: waking them all would send every
    // waiting caller through the lock for nothing.
    st.WakeOne();
    return;
  }
  drop = std::move(conn);
  --st.open;
  // A freed slot wakes every waiter (each may connect); a closing pool waits for every slot.
  st.WakeAll();
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  State& st = *s_;
  {
    std::unique_lock lock(st.mu);
    st.closed = true;
    idle.swap(st.idle);
    st.open -= static_cast<int>(idle.size());
    st.cv.wait(lock, [&] { return st.open == 0; });
  }
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx::~Tx() { (void)Rollback(); }  // a finished transaction has nothing to roll back

std::expected<std::shared_ptr<PGresult>, errors::Error> Tx::run(const context::Context& ctx, const std::string& query,
                                                                const std::vector<Arg>& args) {
  if (!conn_) return std::unexpected(errors::New("sql: transaction has already been committed or rolled back"));
  return Run(*conn_, ctx, query, args);
}

std::expected<Result, errors::Error> Tx::Exec(const context::Context& ctx, const std::string& query,
                                              std::vector<Arg> args) {
  auto res = run(ctx, query, args);
  if (!res) return std::unexpected(res.error());
  return TagOf(*res);
}

std::expected<Rows, errors::Error> Tx::Query(const context::Context& ctx, const std::string& query,
                                             std::vector<Arg> args) {
  auto res = run(ctx, query, args);
  if (!res) return std::unexpected(res.error());
  return Rows(std::move(*res));
}

errors::Error Tx::Commit() {
  if (!conn_) return errors::New("sql: transaction has already been committed or rolled back");
  auto res = Run(*conn_, context::Background(), "COMMIT", {});
  // A failed transaction answers COMMIT with ROLLBACK: report that as the failure.
  errors::Error err = res ? errors::Error() : res.error();
  if (res && *res && std::string(PQcmdStatus(res->get())) == "ROLLBACK") {
    err = errors::New("commit unexpectedly resulted in rollback");
  }
  pool_->Release(std::move(conn_));
  return err;
}

errors::Error Tx::Rollback() {
  if (!conn_) return {};
  auto res = Run(*conn_, context::Background(), "ROLLBACK", {});
  pool_->Release(std::move(conn_));
  return res ? errors::Error() : res.error();
}

// A statement on a pooled connection, returned to the pool as soon as the
// result is read (results are read whole).
std::expected<std::shared_ptr<PGresult>, errors::Error> DB::run(const context::Context& ctx, const std::string& query,
                                                                const std::vector<Arg>& args) const {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto res = Run(**conn, ctx, query, args);
  bool retry = !res && (*conn)->unsent;
  pool_->Release(std::move(*conn));
  if (!retry) return res;
  // The session had ended before the statement reached it: once more on a
  // fresh connection.
  conn = pool_->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  res = Run(**conn, ctx, query, args);
  pool_->Release(std::move(*conn));
  return res;
}

std::expected<Result, errors::Error> DB::Exec(const context::Context& ctx, const std::string& query,
                                              std::vector<Arg> args) const {
  auto res = run(ctx, query, args);
  if (!res) return std::unexpected(res.error());
  return TagOf(*res);
}

std::expected<Rows, errors::Error> DB::Query(const context::Context& ctx, const std::string& query,
                                             std::vector<Arg> args) const {
  auto res = run(ctx, query, args);
  if (!res) return std::unexpected(res.error());
  return Rows(std::move(*res));
}

Row DB::QueryRow(const context::Context& ctx, const std::string& query, std::vector<Arg> args) const {
  auto rows = Query(ctx, query, std::move(args));
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

std::expected<Tx, errors::Error> DB::BeginTx(const context::Context& ctx) const {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto res = Run(**conn, ctx, "BEGIN", {});
  if (!res) {
    pool_->Release(std::move(*conn));
    return std::unexpected(res.error());
  }
  return Tx(pool_, std::move(*conn));
}

errors::Error DB::Ping(const context::Context& ctx) const {
  auto res = run(ctx, ";", {});
  return res ? errors::Error() : res.error();
}

}  // namespace platform::sql
