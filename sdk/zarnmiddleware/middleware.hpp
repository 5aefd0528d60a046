// Request wrappers that every router installs, outermost first:
//
//   router.Use(zarnmiddleware::Recovery(log));
//   router.Use(zarnmiddleware::RequestID(log));
//   router.Use(zarnmiddleware::Logging(log, {.Level = zarnmiddleware::LoggingBasic}));
//
// Recovery turns an exception escaping a handler into a logged "panic
// recovered" and a JSON 500; RequestID echoes or makes "X-Request-ID";
// Logging writes one summary record per request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnmiddleware {

namespace http = platform::http;
using Logger = std::shared_ptr<const zarnlogger::Logger>;

enum LoggingLevel : int { LoggingFull = 0, LoggingBasic = 1, LoggingErrors = 2 };

struct LoggingConfig {
  LoggingLevel Level = LoggingFull;
  int BodyMaxLen = 0;                  // 0 or less: 1000
  std::vector<std::string> SkipPaths;  // plain prefixes of the URL path
  LoggingConfig withDefaults() const;
};

http::Middleware Recovery(Logger log);
http::Middleware RequestID(Logger log);
http::Middleware Logging(Logger log, LoggingConfig config);

// The writer Logging puts around the response: remembers the status and the
// bytes, and captures up to maxBodyLen bytes of the body.
class loggingResponseWriter : public http::ResponseWriter {
 public:
  http::ResponseWriter& wrapped;
  int statusCode = 200;
  long long bytesWritten = 0;
  bool wroteHeader = false;
  std::string bodyBuf;
  int maxBodyLen = 0;

  http::Header& Headers() override { return wrapped.Headers(); }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;
  void Flush() override { wrapped.Flush(); }
  http::ResponseWriter* Unwrap() override { return &wrapped; }
  std::string body() const { return bodyBuf; }

  loggingResponseWriter(http::ResponseWriter& w, int maxBody) : wrapped(w), maxBodyLen(maxBody) {}
};

loggingResponseWriter newLoggingResponseWriter(http::ResponseWriter& w, const LoggingConfig& config);

}  // namespace zarnmiddleware
