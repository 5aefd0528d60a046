// Serves one module file under /static/ and a tiny JSON answer at /api/ping
// through the same router and middleware chain as the service, with access
// records going to a discarding logger. Usage: http_bench_server PORT FILE
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/http/fileserver.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "sdk/zarnmiddleware/middleware.hpp"

int main(int argc, char** argv) {
  namespace http = platform::http;
  if (argc != 3) {
    std::cerr << "usage: http_bench_server PORT FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  static const std::string data = content.str();
  static const http::FileSet files = {{"app.js", data}};
  auto log = zarnlogger::Discard();
  http::Router web;
  web.Use(zarnmiddleware::Recovery(log));
  web.Use(zarnmiddleware::RequestID(log));
  web.Use(zarnmiddleware::Logging(log, {.Level = zarnmiddleware::LoggingBasic}));
  web.Handle("", "/static/*", http::StripPrefix("/static", http::FileServer(files)));
  web.Get("/api/ping", [](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "application/json");
    w.Write("{\"edge\":{\"ok\":true}}\n");
  });
  http::Server server({.addr = std::string("127.0.0.1:") + argv[1],
                       .runInline = [](const http::Request& r) { return r.path.starts_with("/static/"); }},
                      web.AsHandler());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&] {
    int sig;
    sigwait(&set, &sig);
    (void)server.Shutdown(platform::context::Background());
  });
  auto err = server.ListenAndServe();
  stopper.join();
  return 0;
}
