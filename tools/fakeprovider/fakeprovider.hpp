// A stand-in for the provider's account API, for tests and demos.
//
// It answers GET /v1/accounts and GET /v1/accounts/{id}/quotas from a fixture
// keyed by API key, and records every request it gets (GET /_requests lists
// them as JSON). Fixture:
//
//   {"keys": {
//     "key-acme": {"account": "acme", "state": "ACTIVE", "spend": 25, "limit": "100"},
//     "key-flaky": {"account": "f", "quotas": [{"status": 500, "raw": "oops"}, {"status": 200}]},
//     "key-slow": {"account": "s", "accounts": {"delay_ms": 2000}}
//   }}
//
// "account", "state", "spend" and "limit" make the usual answers; "accounts" and
// "quotas" override them with a route {"status", "body" (JSON), "raw" (text),
// "headers", "delay_ms", "repeat" (the raw text that many times, for huge
// bodies), "hangup" (close the connection without answering)}, or a list of
// routes for successive calls (the last repeats); fields a route leaves out
// come from the usual answer. An unknown key gets 401.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quotarium::fakeprovider {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class Server {
 public:
  // Listens on host:port (port 0 picks a free one). Throws on failure.
  Server(const std::string& host, uint16_t port, nlohmann::json fixture);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL() const;
  std::vector<Request> Requests() const;
  size_t Connections() const { return connections_; }
  void SetFixture(nlohmann::json fixture);
  void Stop();

 private:
  struct Reply {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    int delayMs;
    bool hangup = false;
  };
  Reply Answer(const Request& req);
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  nlohmann::json fixture_;
  std::map<std::string, int> calls_;  // per key and route, for lists of routes
  std::vector<Request> requests_;
  std::set<int> open_fds_;
  int active_ = 0;
  std::vector<std::jthread> workers_;  // one per connection
  std::set<std::thread::id> ended_;    // workers whose connection is over
  std::condition_variable idle_;
};

}  // namespace quotarium::fakeprovider
