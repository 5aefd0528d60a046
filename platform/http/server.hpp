// An HTTP/1.1 server on Boost.Beast/Asio.
//
// A few I/O threads (by default one per core the process may run on), each
// running its own event loop; a connection is given to one loop and stays
// there, so nothing needs a strand. Each connection is one coroutine on its loop: read a request
// (header and body under the read limit), run the handler, write the
// response (under the write limit counted from the end of the request
// header), wait for the next request (under the idle limit). The handler
// runs as a fiber on the same loop: where it waits (PostgreSQL, the
// provider, a pause) only the fiber is suspended, and the loop serves other
// connections meanwhile. A handler must therefore never block its thread
// other than through fiber::Wait (platform/fiber). Responses are buffered
// whole and sent with their length.
//
//   http::Server server({.addr = ":8080"}, handler);
//   std::thread t([&] { server.ListenAndServe(); });
//   ...
//   server.Shutdown(ctx);  // stop accepting, close idle connections, wait for the rest
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

struct ServerOptions {
  std::string addr = ":8080";  // host:port; an empty host means every interface
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  size_t maxHeaderBytes = 1 << 20;  // request line and header fields
  size_t maxBodyBytes = 10 << 20;
  int loops = 0;  // I/O threads, each with its own event loop; 0: one per core the process may use
  // Requests whose handler never waits (in-memory files): run on the loop
  // itself, sparing the start of a fiber. Their context is not tied to the
  // connection.
  std::function<bool(const Request&)> runInline;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until Shutdown. Errors read "listen tcp <addr>: <reason>". After a
  // shutdown it returns at once with ErrServerClosed().
  errors::Error ListenAndServe();
  // Closes the listener and idle connections, then waits for requests in
  // flight until ctx ends; then it cancels their contexts and returns ctx's error.
  errors::Error Shutdown(const context::Context& ctx);

  // The bound port once listening (for tests that listen on port 0).
  int Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What ListenAndServe returns after Shutdown: "http: Server closed".
const errors::Error& ErrServerClosed();

}  // namespace platform::http
