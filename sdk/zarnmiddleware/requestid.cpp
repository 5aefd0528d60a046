/*
 * Keeps an incoming X-Request-ID or, when it is missing or empty, writes a new UUID into the
 * request headers; the same value is set on the response before the next handler runs.
 */
#include "sdk/zarnmiddleware/middleware.hpp"
#include "sdk/zarntypes/uuid.hpp"

namespace zarnmiddleware {

http::Middleware RequestID(Logger log) {
  if (!log) log = zarnlogger::Discard();
  return [log](http::Handler next) -> http::Handler {
    return [log, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string id = r.header.Get("X-Request-ID");
      if (id.empty()) {
        id = zarntypes::NewUUID().String();
        r.header.Set("X-Request-ID", id);
      }
      w.Headers().Set("X-Request-ID", id);
      log->Debug("request ID assigned", {"request_id", id});
      next(w, r);
    };
  };
}

}  // namespace zarnmiddleware
