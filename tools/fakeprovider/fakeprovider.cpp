/*
 * Runs a small HTTP/1.1 server over raw sockets that answers from a JSON fixture and records what
 * it receives. The constructor binds and starts one acceptor thread, AcceptLoop starts a worker
 * thread per connection running Serve, and Serve asks Answer for each reply. mu_ guards the
 * fixture, recorded requests, call counters and the bookkeeping of open connections and workers.
 * Stop wakes the acceptor first, then shuts open connections and waits for active_ to reach zero
 * before joining workers.
 */
#include "tools/fakeprovider/fakeprovider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/http/http.hpp"
#include "platform/json/parse.hpp"

namespace quotarium::fakeprovider {

using Json = nlohmann::json;
namespace json = platform::json;

namespace {

// Loops because send may write only part of the data; MSG_NOSIGNAL makes a vanished peer return an
// error here instead of raising SIGPIPE.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Server::Server(const std::string& host, uint16_t port, Json fixture) : host_(host), fixture_(std::move(fixture)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes only a numeric IPv4 address, so a host name such as localhost fails and
  // throws.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    // errno is saved before close can overwrite it.
    std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("fakeprovider: listen " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the kernel picks the port, so it is read back for Port and URL.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::SetFixture(Json fixture) {
  std::lock_guard lock(mu_);
  fixture_ = std::move(fixture);
  calls_.clear();
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(mu_);
  // Each worker's recv then returns 0, so Serve ends even while a client sits idle.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [&] { return active_ == 0; });
  std::vector<std::jthread> workers = std::move(workers_);
  lock.unlock();
  workers.clear();  // joins: every one has ended its work
}

void Server::AcceptLoop() {
  while (!stopped_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // After Stop, accept4 failing is expected; any other error except EINTR or ECONNABORTED also
      // ends the loop.
      if (stopped_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    // Raised under the lock before the worker exists, so Stop's wait cannot miss a connection just
    // accepted.
    ++active_;
    // Connections that have ended are joined as new ones come; Stop joins the rest.
    std::erase_if(workers_, [&](std::jthread& t) {
      if (!ended_.contains(t.get_id())) return false;
      ended_.erase(t.get_id());
      t.join();
      return true;
    });
    workers_.emplace_back([this, fd] {
      Serve(fd);
      std::lock_guard lock(mu_);
      open_fds_.erase(fd);
      ::close(fd);
      // The id is recorded while the thread still runs, so a later join waits only for it to exit.
      ended_.insert(std::this_thread::get_id());
      if (--active_ == 0) idle_.notify_all();
    });
  }
}

void Server::Serve(int fd) {
  std::string buf;
  char chunk[8192];
  while (!stopped_) {
    size_t end;
    // Reads until a blank line ends the head; bytes after it stay in buf for the body or a
    // pipelined request.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    Request req;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    // A request line without two separate spaces closes the connection with no reply.
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    bool close = false;
    // pos sits on each CRLF and the header line is the text up to the next one; a head of only the
    // request line has lineEnd npos and skips this.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = Lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
      if (name == "content-length") {
        auto r = std::from_chars(value.data(), value.data() + value.size(), contentLength);
        // The cap is 1 << 20 = 1048576 bytes; a larger or unparsable length closes the connection.
        if (r.ec != std::errc() || contentLength > (1u << 20)) return;  // refuse what we cannot serve
      }
      if (name == "connection" && Lower(value) == "close") close = true;
    }
    while (buf.size() < contentLength) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // The body is dropped; Answer sees only method, target and headers.
    buf.erase(0, contentLength);

    Reply reply = Answer(req);
    // 10 ms steps let Stop cut a delay short; delay_ms 15 sleeps twice, 20 ms.
    for (int waited = 0; waited < reply.delayMs && !stopped_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reply.hangup) return;
    std::string_view reason = platform::http::StatusText(reply.status);
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason.empty() ? "Status" : reason) + "\r\n";
    // The map compares exactly, so only the key Content-Type suppresses this default.
    if (!reply.headers.count("Content-Type")) out += "Content-Type: application/json\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + reply.body;
    // The connection stays open for more requests unless the client asked for close or a send
    // failed.
    if (!SendAll(fd, out) || close) return;
  }
}

Server::Reply Server::Answer(const Request& req) {
  std::lock_guard lock(mu_);
  // This listing returns before the push below, so it never records itself and needs no key.
  if (req.target == "/_requests") {
    json::Writer w;
    w.BeginArray();
    for (const auto& r : requests_) {
      w.BeginObject();
      w.Key("method");
      w.String(r.method);
      w.Key("target");
      w.String(r.target);
      w.Key("headers");
      w.BeginObject();
      for (const auto& [k, v] : r.headers) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    return {200, w.Take(), {}, 0};
  }
  requests_.push_back(req);
  auto error = [](int status, const std::string& msg, const std::string& code) {
    return Reply{status, json::Text(Json{{"error", {{"message", msg}, {"code", code}}}}), {}, 0};
  };
  std::string key;
  auto auth = req.headers.find("authorization");
  // Only the Bearer scheme is read; substr(7) drops "Bearer ".
  if (auth != req.headers.end() && auth->second.rfind("Bearer ", 0) == 0) key = auth->second.substr(7);
  std::string route, account;
  std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "GET" && path == "/v1/accounts") {
    route = "accounts";
  } else if (req.method == "GET" && path.rfind("/v1/accounts/", 0) == 0 && path.size() > 20 &&
             path.compare(path.size() - 7, 7, "/quotas") == 0) {
    route = "quotas";
    // For /v1/accounts/acme/quotas, size 24, the id starts after the 13-char prefix and is 24 - 20
    // = 4 chars, acme; the size > 20 check keeps it non-empty.
    account = path.substr(13, path.size() - 20);
  } else {
    return error(404, "not found", "NOT_FOUND");
  }
  const Json& keys = fixture_.contains("keys") ? fixture_["keys"] : Json::object();
  // The route is checked first, so an unknown path gets 404 even with no key.
  if (key.empty() || !keys.contains(key)) return error(401, "invalid API key", "UNAUTHENTICATED");
  const Json& entry = keys[key];
  std::string id = entry.value("account", "");

  // The usual answer, then whatever the route overrides.
  Reply reply{200, "", {}, 0};
  if (route == "accounts") {
    reply.body = json::Text(
        Json{{"accounts", Json::array({{{"name", "accounts/" + id}, {"state", entry.value("state", "ACTIVE")}}})}});
  } else if (account != id) {
    reply = error(404, "account " + account + " not found", "NOT_FOUND");
  } else {
    Json quota = {{"name", "accounts/" + id + "/quotas/monthly-spend-usd"},
                  {"value", ""},
                  {"maxValue", entry.value("limit", "0")},
                  {"usage", entry.value("spend", 0.0)}};
    reply.body = json::Text(Json{{"quotas", Json::array({quota})}});
  }
  if (entry.contains(route)) {
    const Json* r = &entry[route];
    if (r->is_array()) {
      // Per key and route, from 0; with two entries the calls use entries 0, 1, 1, 1.
      int n = calls_[key + " " + route]++;
      r = &(*r)[std::min<size_t>(static_cast<size_t>(n), r->size() - 1)];
    }
    reply.status = r->value("status", reply.status);
    if (r->contains("body")) reply.body = json::Text((*r)["body"]);
    // Applied after body, so raw wins when both are given; raw "ab" with repeat 3 gives "ababab".
    if (r->contains("raw")) {
      reply.body.clear();
      for (int i = 0, n = r->value("repeat", 1); i < n; ++i) reply.body += (*r)["raw"].get<std::string>();
    }
    reply.hangup = r->value("hangup", false);
    if (r->contains("headers")) {
      for (auto it = (*r)["headers"].begin(); it != (*r)["headers"].end(); ++it) {
        reply.headers[it.key()] = it.value().get<std::string>();
      }
    }
    reply.delayMs = r->value("delay_ms", 0);
  }
  return reply;
}

}  // namespace quotarium::fakeprovider
