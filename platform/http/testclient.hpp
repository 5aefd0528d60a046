// For tests: a raw HTTP/1.1 exchange over a real loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace platform::http::testclient {

// One parsed response; Header gives the first value for a lower-case name, or "" when the field is
// absent, so a present but empty field reads the same.
struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A blocking loopback socket. pending_ keeps bytes that have arrived but not yet been parsed, so
// pipelined responses are read one per Read call.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  void Send(const std::string& data) { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // True when the server closed the connection within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Counts down to the deadline; data that arrives meanwhile is kept in pending_ and the wait
      // goes on.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returns 0 at end of stream, or -1 on an error such as a reset; both count as closed.
      if (n <= 0) return true;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads one response (Content-Length framed, or up to the close). Throws on time-out.
  Response Read(std::chrono::milliseconds wait = std::chrono::seconds(5), bool head = false) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::string& in = pending_;
    // fill throws when the deadline passes and returns false once the server has closed.
    auto fill = [&]() {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("no response in time");
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t headerEnd;
    while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("closed before a response: " + in);
    }
    Response r;
    std::string head_ = in.substr(0, headerEnd);
    in.erase(0, headerEnd + 4);
    // In a status line such as "HTTP/1.1 200 OK" the code takes characters 9 to 11, here "200".
    r.status = std::stoi(head_.substr(9, 3));
    // Header lines start after the first CRLF; each pass takes the text up to the next CRLF, or to
    // the end for the last line.
    size_t pos = head_.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head_.find("\r\n", pos + 2);
      std::string line = head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = next;
    }
    // HEAD, 204 and 304 responses carry no body even when they state a length.
    if (head || r.status == 204 || r.status == 304) return r;
    std::string cl = r.Header("content-length");
    if (!cl.empty()) {
      size_t len = std::stoul(cl);
      while (in.size() < len) {
        if (!fill()) throw std::runtime_error("closed inside a body");
      }
      r.body = in.substr(0, len);
      // Whatever follows this body stays in pending_ for the next Read.
      in.erase(0, len);
    } else {
      // Without Content-Length the body runs to the close, which Do's Connection: close makes sure
      // of.
      while (fill()) {
      }
      r.body = std::move(in);
      in.clear();
    }
    return r;
  }

 private:
  int fd_;
  std::string pending_;
};

// One request on a fresh connection.
inline Response Do(int port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& extraHeaders = "") {
  Conn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders;
  // A POST always states its length, so an empty POST sends Content-Length: 0.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.Send(req);
  // Waits up to 10 s, and reads no body for HEAD.
  return c.Read(std::chrono::seconds(10), method == "HEAD");
}

}  // namespace platform::http::testclient
