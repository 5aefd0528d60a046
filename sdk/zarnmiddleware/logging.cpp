/*
 * Implements the Logging middleware, which writes one summary record per request. Logging
 * normalizes the config once, then wraps each handler. Requests matching a skip prefix go straight
 * through; other requests get a loggingResponseWriter that records the status, the byte count and,
 * at Full, a capped prefix of the body. At Full, logRequestStart first writes a Debug record with
 * the request line and the non-credential headers. After the handler returns, logResponse chooses
 * fields by level and chooses Info or Error by status.
 */
#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/chrono/duration.hpp"
#include "sdk/zarnmiddleware/middleware.hpp"

namespace zarnmiddleware {

namespace {

// "content-type" -> "Content-Type".
std::string Canonical(std::string_view name) {
  // For example, "x-REQUEST-id" becomes "X-Request-Id": the first letter and each letter after a
  // hyphen are uppercased, and the rest are lowercased.
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void logRequestStart(const Logger& log, int bodyMaxLen, http::Request& r) {
  zarnlogger::Args args = {"method", r.method, "path", r.path};
  if (!r.query.empty()) args.insert(args.end(), {"query", r.query});
  std::vector<std::string> seen;
  for (const auto& [name, value] : r.header.All()) {
    std::string key = Canonical(name);
    // Credential headers are never logged.
    if (key == "Authorization" || key == "Proxy-Authorization" || key == "Cookie") continue;
    // Names are compared after canonicalization, so "accept" and "Accept" count as one header and
    // only the first value is kept.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // first value only
    seen.push_back(key);
    args.insert(args.end(), {"header_" + key, value});
  }
  if (!r.body.empty()) {
    r.body.resize(std::min(r.body.size(), static_cast<size_t>(bodyMaxLen)));
    args.insert(args.end(), {"req_body", r.body});
  }
  log->Debug("HTTP request start", args);
}

void logResponse(const Logger& log, LoggingLevel level, const std::string& method, const std::string& path,
                 const loggingResponseWriter& w, std::chrono::nanoseconds elapsed) {
  // At the Errors level, only statuses of 400 or above produce a record.
  if (level == LoggingErrors && w.statusCode < 400) return;
  zarnlogger::Args args = {"method", method,       "path",     path,
                           "status", w.statusCode, "duration", platform::chrono::FormatDuration(elapsed)};
  if (level != LoggingErrors) args.insert(args.end(), {"bytes", static_cast<int64_t>(w.bytesWritten)});
  if (level == LoggingFull && !w.bodyBuf.empty()) args.insert(args.end(), {"res_body", w.bodyBuf});
  // Only 5xx statuses are logged as Error "failed". A 404, for example, is still Info "completed".
  if (w.statusCode < 500)
    log->Info("HTTP request completed", args);
  else
    log->Error("HTTP request failed", args);
}

}  // namespace

LoggingConfig LoggingConfig::withDefaults() const {
  LoggingConfig c = *this;
  if (c.BodyMaxLen <= 0) c.BodyMaxLen = 1000;
  return c;
}

void loggingResponseWriter::WriteHeader(int status) {
  // The first status wins. Later calls change nothing and are not forwarded to the wrapped writer.
  if (wroteHeader) return;
  statusCode = status;
  wroteHeader = true;
  wrapped.WriteHeader(status);
}

size_t loggingResponseWriter::Write(std::string_view data) {
  // Writing without a header implies 200, both here and downstream.
  if (!wroteHeader) WriteHeader(200);
  // Capture stops at maxBodyLen. For example, with a limit of 1000 and 800 bytes held, a 500-byte
  // write adds 200. bytesWritten still counts everything the wrapped writer accepted.
  if (maxBodyLen > 0 && bodyBuf.size() < static_cast<size_t>(maxBodyLen)) {
    bodyBuf.append(data.substr(0, static_cast<size_t>(maxBodyLen) - bodyBuf.size()));
  }
  size_t n = wrapped.Write(data);
  bytesWritten += static_cast<long long>(n);
  return n;
}

loggingResponseWriter newLoggingResponseWriter(http::ResponseWriter& w, const LoggingConfig& config) {
  // Only Full captures the body. A limit of 0 turns capture off in Write.
  return loggingResponseWriter(w, config.Level == LoggingFull ? config.BodyMaxLen : 0);
}

http::Middleware Logging(Logger log, LoggingConfig config) {
  // A null logger is replaced with one that discards, so later calls need no null checks.
  if (!log) log = zarnlogger::Discard();
  config = config.withDefaults();
  // Any level value other than Full or Errors, such as 7, is treated as Basic.
  if (config.Level != LoggingFull && config.Level != LoggingErrors) config.Level = LoggingBasic;
  return [log, config](http::Handler next) -> http::Handler {
    return [log, config, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Skip paths are plain prefix matches: "/static" also skips "/staticfoo". A skipped request
      // gets no wrapper, no timing and no record.
      for (const auto& prefix : config.SkipPaths) {
        if (r.path.starts_with(prefix)) {
          next(w, r);
          return;
        }
      }
      auto start = std::chrono::steady_clock::now();
      loggingResponseWriter lw = newLoggingResponseWriter(w, config);
      if (config.Level == LoggingFull) logRequestStart(log, config.BodyMaxLen, r);
      next(lw, r);
      // If next throws, this line is never reached, so no summary record is written for that
      // request.
      logResponse(log, config.Level, r.method, r.path, lw, std::chrono::steady_clock::now() - start);
    };
  };
}

}  // namespace zarnmiddleware
