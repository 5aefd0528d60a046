/*
 * Operator endpoints and middleware: liveness, readiness checked against the expected schema
 * version, Prometheus metrics behind access control, request counting by status, and the drain
 * worker. Readyz captures the draining flag's shared pointer by value, so a handler built earlier
 * still sees a later Drain(). Auth accepts a bearer token compared against every configured token,
 * or a proxy's user header when the peer address lies in a trusted range. Drain::Stop raises the
 * flag, releases Start, then sleeps, so readiness fails before later workers stop.
 */
#include "internal/core/controller/ops/ops.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/json/json.hpp"

namespace quotarium::ops {

using namespace std::chrono_literals;

namespace {

// Headers are set before WriteHeader, since they cannot change after it. A newline then ends the
// body.
void WriteJSON(http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
}

// Compares in a time that depends on the expected token's length only.
bool SameSecret(std::string_view given, std::string_view want) {
  // An empty configured token never matches, so it grants nothing.
  if (want.empty()) return false;
  // A length mismatch seeds diff, and the loop always runs want.size() times, padding the given
  // token with zeros. Example: "abc" against "abcd" compares four bytes and fails through the size
  // bit.
  unsigned char diff = given.size() != want.size();
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>((i < given.size() ? given[i] : 0) ^ want[i]);
  }
  return diff == 0;
}

// The address part of "ip:port" or "[v6]:port" (or a bare address).
std::string HostOf(std::string_view address) {
  // "[::1]:5000" gives "::1". If the closing bracket is missing, everything after "[" is kept.
  if (address.starts_with("[")) {
    size_t end = address.find(']');
    return std::string(address.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (std::count(address.begin(), address.end(), ':') == 1) address = address.substr(0, address.find(':'));
  return std::string(address);
}

// The address as 16 bytes (IPv4 mapped into IPv6) and whether it parsed.
bool Bytes(const std::string& text, unsigned char out[16]) {
  // An IPv4 address a.b.c.d becomes ::ffff:a.b.c.d (bytes 10 and 11 set to 0xff), so a single
  // prefix comparison covers both families.
  std::memset(out, 0, 16);
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

}  // namespace

bool AddressIn(std::string_view address, const std::vector<std::string>& allowed) {
  unsigned char peer[16];
  if (!Bytes(HostOf(address), peer)) return false;
  for (const auto& entry : allowed) {
    std::string net = entry;
    // With no "/len", bits stays negative and later becomes an exact 128-bit match.
    int bits = -1;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      net = entry.substr(0, slash);
      auto r = std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), bits);
      // An entry whose prefix length cannot be read is skipped, not treated as an error.
      if (r.ec != std::errc()) continue;
    }
    unsigned char want[16];
    if (!Bytes(net, want)) continue;
    // The family is decided by whether the network text contains a colon.
    bool v4 = net.find(':') == std::string::npos;
    if (bits < 0)
      bits = 128;
    else if (v4)
      bits += 96;
    if (bits > 128) continue;
    bool match = true;
    // Bit i is tested most significant first: byte i/8, mask 0x80 >> (i%8).
    for (int i = 0; i < bits && match; ++i) match = ((peer[i / 8] ^ want[i / 8]) & (0x80 >> (i % 8))) == 0;
    if (match) return true;
  }
  return false;
}

std::shared_ptr<Controller> New(std::shared_ptr<const Service> svc, Options options,
                                std::shared_ptr<metrics::Metrics> metrics,
                                std::shared_ptr<const zarnlogger::Logger> log) {
  // A null logger is replaced by a discarding one, so handlers can log without checking.
  if (!log) log = zarnlogger::Discard();
  return std::make_shared<Controller>(std::move(svc), std::move(options), std::move(metrics), std::move(log));
}

Controller::Controller(std::shared_ptr<const Service> svc, Options options, std::shared_ptr<metrics::Metrics> metrics,
                       std::shared_ptr<const zarnlogger::Logger> log)
    : svc(std::move(svc)), options(std::move(options)), metrics(std::move(metrics)), log(std::move(log)) {}

http::Handler Controller::Healthz() const {
  return [](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("ok\n");
  };
}

http::Handler Controller::Readyz() const {
  auto svc = this->svc;
  auto draining = this->draining;
  std::string newest = options.newestMigration;
  // Captures copies so the handler does not refer back to the Controller.
  return [svc, draining, newest](http::ResponseWriter& w, http::Request& r) {
    std::string database = "ok", migrations = "ok";
    if (draining->load()) {
      database = migrations = "shutting down";
    } else {
      // The schema query gets one second, and its context is cancelled as soon as it returns.
      auto [ctx, cancel] = platform::context::WithTimeout(r.ctx, 1s);
      auto version = svc->SchemaVersion(ctx);
      cancel();
      if (!version) {
        database = version.error().Message();
        migrations = "unknown";
      } else if (*version != newest) {
        // An empty schema version is reported as "none".
        migrations = "at " + (version->empty() ? std::string("none") : *version) + ", want " + newest;
      }
    }
    // Answers 200 only when both checks read "ok"; otherwise it answers 503 with the reasons.
    bool ready = database == "ok" && migrations == "ok";
    platform::json::Writer out;
    out.BeginObject();
    out.Key("checks");
    out.BeginObject();
    out.Key("database");
    out.String(database);
    out.Key("migrations");
    out.String(migrations);
    out.EndObject();
    out.EndObject();
    WriteJSON(w, ready ? 200 : 503, out.Take());
  };
}

http::Handler Controller::Metrics() const {
  auto svc = this->svc;
  auto metrics = this->metrics;
  auto log = this->log;
  std::string version = options.version;
  http::Handler serve = [svc, metrics, log, version](http::ResponseWriter& w, http::Request& r) {
    auto profiles = svc->AccountGauges(r.ctx);
    if (!profiles) {
      log->Error("handleMetrics: failed", {"error", profiles.error()});
      WriteJSON(w, 500, "{\"error\":{\"message\":\"failed to load metrics\"}}");
      return;
    }
    std::vector<metrics::Account> accounts;
    accounts.reserve(profiles->size());
    for (const auto& p : *profiles) {
      // ok means a successful sync time exists. synced is also true when only an error was
      // recorded, while the time and projection come from success only.
      bool ok = !p.LastSync.IsZero();
      accounts.push_back({.name = p.Name,
                          .enabled = p.Enabled,
                          .synced = ok || !p.LastSyncError.empty(),
                          .spend = p.MonthlySpendUSD,
                          .limit = p.MonthlyLimitUSD,
                          .lastSyncSeconds = ok ? static_cast<double>(p.LastSync.Unix()) : 0,
                          .lastSyncSuccess = ok,
                          .projectedSpend = ok ? p.ProjectedSpendUSD : std::nullopt});
    }
    w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.Write(metrics->Render(accounts, version));
  };
  // /metrics is only reachable through the same access control as the API.
  return Auth()(serve);
}

http::Middleware Controller::Auth() const {
  auto options = this->options;
  auto log = this->log;
  return [options, log](http::Handler next) -> http::Handler {
    // With neither tokens nor a proxy header configured, next is returned unwrapped and no check
    // runs.
    if (options.tokens.empty() && options.proxyHeader.empty()) return next;
    return [options, log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string auth = r.header.Get("Authorization");
      bool ok = false;
      // Only "Bearer " or "bearer " is accepted, and the size above 7 keeps the token non-empty.
      if (auth.size() > 7 && (auth.starts_with("Bearer ") || auth.starts_with("bearer "))) {
        std::string_view token = std::string_view(auth).substr(7);
        for (const auto& t : options.tokens) ok = SameSecret(token, t) || ok;  // every token compared
      }
      // The header is only believed from a peer inside trustedProxies; its value need only be
      // non-empty.
      if (!ok && !options.proxyHeader.empty() && !r.header.Get(options.proxyHeader).empty()) {
        ok = AddressIn(r.remoteAddr, options.trustedProxies);
      }
      if (!ok) {
        log->Warn("request refused: not authorized", {"method", r.method, "path", r.path});
        WriteJSON(w, 401, "{\"error\":{\"message\":\"unauthorized\"}}");
        return;
      }
      next(w, r);
    };
  };
}

namespace {
// Remembers the status for the counter.
struct StatusWriter : http::ResponseWriter {
  // Records the first status written so it can be counted. A Write before WriteHeader counts as
  // 200.
  http::ResponseWriter& wrapped;
  int status = 0;
  explicit StatusWriter(http::ResponseWriter& w) : wrapped(w) {}
  http::Header& Headers() override { return wrapped.Headers(); }
  void WriteHeader(int s) override {
    // Later WriteHeader calls still pass through but do not change the recorded status.
    if (status == 0) status = s;
    wrapped.WriteHeader(s);
  }
  size_t Write(std::string_view d) override {
    if (status == 0) status = 200;
    return wrapped.Write(d);
  }
  void Flush() override { wrapped.Flush(); }
  http::ResponseWriter* Unwrap() override { return &wrapped; }
};
}  // namespace

http::Middleware Controller::CountRequests() const {
  auto metrics = this->metrics;
  return [metrics](http::Handler next) -> http::Handler {
    return [metrics, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      StatusWriter sw(w);
      try {
        next(sw, r);
      } catch (...) {
        metrics->HTTPRequest(500);
        throw;
      }
      // A handler that wrote nothing is counted as 200.
      metrics->HTTPRequest(sw.status == 0 ? 200 : sw.status);
    };
  };
}

// Blocks until Stop sets stopped_, so the worker counts as running until shutdown.
Error Drain::Start(const Context&) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return {};
}

// The readiness flag is raised first. The lock is released before sleeping, so Start returns while
// the delay lets a load balancer react.
Error Drain::Stop(const Context&) {
  ops->Drain();
  ops->log->Info("draining", {"delay", delay});
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::this_thread::sleep_for(delay);
  return {};
}

}  // namespace quotarium::ops
