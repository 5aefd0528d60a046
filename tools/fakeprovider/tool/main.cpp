// fakeprovider: serves the provider's account API from a fixture file.
//
//   fakeprovider --fixture fixture.json [--listen 127.0.0.1:8099]
//
// Prints the address it listens on, then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/json/parse.hpp"
#include "tools/fakeprovider/fakeprovider.hpp"

// Reads flag and value pairs, ignoring a trailing flag that has no value, then loads and parses
// the fixture; it exits 2 without --fixture and 1 when the file cannot be read or parsed. SIGINT
// and SIGTERM are blocked before the server starts its threads, which inherit the mask, so the
// signal stays pending until sigwait takes it and Stop runs. The listen address splits at its last
// colon; a port stoi cannot read, or a failed bind, throws and exits 1.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8099", fixturePath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen")
      listen = argv[i + 1];
    else if (flag == "--fixture")
      fixturePath = argv[i + 1];
  }
  if (fixturePath.empty()) {
    std::cerr << "usage: fakeprovider --fixture FILE [--listen HOST:PORT]\n";
    return 2;
  }
  std::ifstream in(fixturePath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fixture = platform::json::Parse(text);
  if (!in || !fixture) {
    std::cerr << "fakeprovider: " << fixturePath << ": " << (fixture ? "cannot read" : fixture.error().Message())
              << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto colon = listen.rfind(':');
  try {
    quotarium::fakeprovider::Server server(listen.substr(0, colon),
                                           static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))), *fixture);
    std::cout << "fakeprovider listening on " << server.URL() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
