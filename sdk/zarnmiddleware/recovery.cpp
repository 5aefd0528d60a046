/*
 * Wraps an HTTP handler so any exception it throws is caught, logged at error level with its
 * message, the request method and path and a stack trace, and answered with status 500 and the
 * JSON body {"error":"internal server error"}.
 */
#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "platform/json/json.hpp"
#include "sdk/zarnmiddleware/middleware.hpp"

namespace zarnmiddleware {

namespace {

constexpr size_t kMaxStack = 8192;

// Captures at most 64 frames. Appending stops once the text reaches kMaxStack bytes, and the last
// line is then cut back to that limit. A null symbol array yields empty text.
std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n && out.size() < kMaxStack; ++i) out.append(names[i]).append("\n");
  std::free(names);
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

// Rethrows to read the message; anything not derived from std::exception becomes "unknown
// exception".
std::string What(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

http::Middleware Recovery(Logger log) {
  if (!log) log = zarnlogger::Discard();
  return [log](http::Handler next) -> http::Handler {
    return [log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      try {
        next(w, r);
      } catch (...) {
        log->Error("panic recovered",
                   {"panic", What(std::current_exception()), "method", r.method, "path", r.path, "stack", StackText()});
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(500);
        platform::json::Writer j;
        j.BeginObject();
        j.Key("error");
        j.String("internal server error");
        j.EndObject();
        w.Write(j.Take() + "\n");
      }
    };
  };
}

}  // namespace zarnmiddleware
