#include "platform/http/server.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/fiber/loop.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const errors::Error& ErrServerClosed() {
  static const errors::Error& e = *new errors::Error(errors::New("http: Server closed"));  // never destroyed
  return e;
}

namespace {

// Collects the whole response; it is sent once the handler returns.
class BufferedWriter : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    committed_ = header_;  // changes after this point do not reach the client
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Started() const { return status_ != 0; }
  Header& Committed() { return status_ == 0 ? header_ : committed_; }
  std::string& Body() { return body_; }

 private:
  Header header_, committed_;
  int status_ = 0;
  std::string body_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
const std::string& DateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

// The status line and header; the body is sent from the writer's buffer
// after it, without another copy.
std::string SerializeHead(BufferedWriter& w, bool head, bool close, std::string_view& bodyOut) {
  int status = w.Status();
  Header& h = w.Committed();
  std::string& body = w.Body();
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed && !body.empty() && !h.Has("Content-Type")) h.Set("Content-Type", DetectContentType(body));
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(StatusText(status)).append("\r\n");
  for (const auto& [k, v] : h.All()) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") || beast::iequals(k, "Date")) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  out.append("Date: ").append(DateHeader()).append("\r\n");
  if (bodyAllowed) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  bodyOut = bodyAllowed && !head ? std::string_view(body) : std::string_view();
  return out;
}

std::string PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Runs fn as a fiber on the connection's loop and resumes the coroutine
// there when it returns; while fn waits, the loop serves everything else.
template <class F>
asio::awaitable<void> OnFiber(asio::io_context& ioc, F& fn) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&ioc, &fn](auto handler) {
        fiber::Spawn(ioc, [&ioc, &fn, h = std::move(handler)]() mutable {
          fn();
          asio::post(ioc, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace

struct Server::Impl {
  // An I/O thread's event loop, and the timer that closes its connections
  // past their deadlines.
  struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    asio::steady_timer sweeper{ioc};
  };

  // A connection: its socket and its current deadline, shared by the session
  // and the sweeper (both on its loop's thread, as are idle and alive);
  // cancelRequest is guarded by mu.
  struct Conn {
    Conn(tcp::socket s, Loop& l) : socket(std::move(s)), loop(&l) {}
    tcp::socket socket;
    Loop* loop;
    Clock::time_point deadline = Clock::time_point::max();
    bool idle = true;
    bool alive = true;
    bool timedOut = false;
    std::function<void()> cancelRequest;
    void Close() {
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  };

  ServerOptions options;
  Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;  // the acceptor lives on the first
  tcp::acceptor acceptor;
  size_t nextLoop = 0;
  std::vector<std::jthread> ioThreads;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  bool shuttingDown = false;
  bool serving = false;
  std::atomic<int> port{0};

  // The cores this process may run on (taskset, a cpuset, systemd's
  // CPUAffinity), not the machine's: two loops sharing one core take turns
  // in scheduler time slices, milliseconds each.
  static int UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    if (n <= 0) n = UsableCores();
    std::vector<std::unique_ptr<Loop>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<Loop>());
    return out;
  }

  Impl(ServerOptions o, Handler h)
      : options(std::move(o)), handler(std::move(h)), loops(MakeLoops(options.loops)), acceptor(loops[0]->ioc) {}

  ~Impl() {
    // Requests still running are told their client is gone, so that they
    // end soon; their fibers finish on the loops before those stop.
    std::unique_lock lock(mu);
    StopAccepting();
    for (const auto& conn : conns) {
      if (conn->cancelRequest) conn->cancelRequest();
    }
    if (!ioThreads.empty()) cv.wait_for(lock, std::chrono::seconds(5), [&] { return conns.empty(); });
    lock.unlock();
    for (auto& loop : loops) {
      loop->work.reset();
      loop->ioc.stop();
    }
    ioThreads.clear();
  }

  errors::Error Listen() {
    std::string host = options.addr, portText;
    size_t colon = host.rfind(':');
    if (colon == std::string::npos) return errors::New("listen tcp " + options.addr + ": missing port in address");
    portText = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto fail = [&](const std::string& what, const boost::system::error_code& ec) {
      std::string reason = ec.message();
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return errors::New("listen tcp " + options.addr + ": " + what + reason);
    };
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), 0);
    } else {
      tcp::resolver resolver(loops[0]->ioc);
      auto results = resolver.resolve(host, portText, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": ", ec);
      endpoint = results.begin()->endpoint();
    }
    unsigned long p = 0;
    try {
      size_t used = 0;
      p = std::stoul(portText, &used);
      if (used != portText.size() || p > 65535) throw std::out_of_range("port");
    } catch (...) {
      return errors::New("listen tcp " + options.addr + ": unknown port");
    }
    endpoint.port(static_cast<unsigned short>(p));
    acceptor.open(endpoint.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return fail("socket: ", ec);
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      acceptor.close();
      return fail("bind: ", ec);
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close();
      return fail("listen: ", ec);
    }
    port = acceptor.local_endpoint().port();
    return {};
  }

  // Connections go to the loops in turn and stay on theirs.
  asio::awaitable<void> Accept() {
    for (;;) {
      Loop& loop = *loops[nextLoop++ % loops.size()];
      auto [ec, socket] = co_await acceptor.async_accept(loop.ioc, kTuple);
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or similar: pause briefly instead of spinning.
        asio::steady_timer pause(loops[0]->ioc, std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(loop.ioc, Session(std::move(socket), loop), asio::detached);
    }
  }

  // Deadlines: moving a connection's deadline is a plain store; one timer
  // on the I/O thread looks over every connection a few times per shortest
  // limit and closes those past theirs, which fails whatever operation
  // waits. (A timer per connection re-armed at every phase costs a
  // timerfd_settime call each time.)
  asio::awaitable<void> Sweep(Loop& loop) {
    auto& sweeper = loop.sweeper;
    auto shortest = std::min({options.readTimeout, options.writeTimeout, options.idleTimeout});
    auto tick = std::clamp<std::chrono::nanoseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                     std::chrono::milliseconds(100));
    for (;;) {
      sweeper.expires_after(tick);
      auto [ec] = co_await sweeper.async_wait(kTuple);
      if (ec) co_return;
      auto now = Clock::now();
      std::lock_guard lock(mu);
      for (const auto& conn : conns) {
        if (conn->loop == &loop && conn->alive && conn->deadline <= now && conn->socket.is_open()) {
          conn->timedOut = true;
          conn->Close();
        }
      }
    }
  }

  asio::awaitable<void> Session(tcp::socket socket, Loop& loop) {
    auto conn = std::make_shared<Conn>(std::move(socket), loop);
    {
      std::lock_guard lock(mu);
      if (shuttingDown) co_return;
      conns.insert(conn);
    }
    try {
      co_await Serve(*conn);
    } catch (...) {
    }
    conn->alive = false;
    conn->Close();
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
    }
    cv.notify_all();
  }

  void SetCancel(Conn& conn, std::function<void()> cancel) {
    std::lock_guard lock(mu);
    conn.cancelRequest = std::move(cancel);
  }

  // Closes the listener and the idle connections; `mu` is held.
  void StopAccepting() {
    shuttingDown = true;
    asio::post(loops[0]->ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    for (const auto& conn : conns) {
      asio::post(conn->socket.get_executor(), [conn] {
        if (conn->alive && conn->idle) conn->Close();
      });
    }
  }

  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }

  // "ip:port" of the peer, an IPv4 peer of the dual-stack listener as IPv4.
  static std::string PeerAddress(tcp::socket& sock) {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
  }

  asio::awaitable<void> Serve(Conn& conn) {
    tcp::socket& sock = conn.socket;
    const std::string peer = PeerAddress(sock);
    beast::flat_buffer buffer;
    auto deadline = Clock::now() + options.readTimeout;  // the first request counts from the accept
    bool first = true;
    for (;;) {
      conn.idle = true;
      if (buffer.size() == 0) {
        if (ShuttingDown()) co_return;
        conn.deadline = first ? deadline : Clock::now() + options.idleTimeout;
        auto [ec, n] = co_await sock.async_read_some(buffer.prepare(4096), kTuple);
        // The read may have completed just before a shutdown or the idle sweep
        // closed the socket: a request that cannot be answered is not run.
        if (ec || !sock.is_open()) co_return;
        buffer.commit(n);
        if (!first) deadline = Clock::now() + options.readTimeout;
      } else if (!first) {
        deadline = Clock::now() + options.readTimeout;  // a pipelined request
      }
      first = false;
      conn.idle = false;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options.maxHeaderBytes, UINT32_MAX)));
      parser.body_limit(options.maxBodyBytes);
      conn.deadline = deadline;
      auto [herr, hn] = co_await bhttp::async_read_header(sock, buffer, parser, kTuple);
      if (herr) {
        if (conn.timedOut) co_return;
        if (herr == bhttp::error::header_limit)
          co_await Reject(conn, 431);
        else if (herr == bhttp::error::body_limit)
          co_await Reject(conn, 413);  // from Content-Length
        else if (herr != bhttp::error::end_of_stream && herr != asio::error::eof &&
                 herr != asio::error::operation_aborted && herr != asio::error::connection_reset) {
          co_await Reject(conn, 400);
        }
        co_return;
      }
      auto headerDone = Clock::now();
      if (parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cerr, cn] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
        if (cerr) co_return;
      }
      if (!parser.is_done()) {
        auto [berr, bn] = co_await bhttp::async_read(sock, buffer, parser, kTuple);
        if (berr) {
          if (berr == bhttp::error::body_limit && !conn.timedOut) co_await Reject(conn, 413);
          co_return;
        }
      }
      conn.deadline = Clock::time_point::max();

      Request req;
      req.remoteAddr = peer;
      if (!Fill(parser.get(), req)) {
        co_await Reject(conn, 400);
        co_return;
      }
      bool head = req.method == "HEAD";
      bool keepAlive = parser.get().keep_alive();

      BufferedWriter w;
      auto run = [&] {
        try {
          handler(w, req);
        } catch (...) {
          // Nothing caught it on the way out: answer 500 if the answer has not begun.
          if (!w.Started()) {
            w.Headers() = Header();
            w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(500);
            w.Write("500 Internal Server Error\n");
          } else {
            keepAlive = false;
          }
        }
      };
      if (options.runInline && options.runInline(req)) {
        req.ctx = context::Background();
        run();
      } else {
        auto [ctx, cancel] = context::WithCancel(context::Background());
        req.ctx = ctx;
        SetCancel(conn, cancel);
        // The client going away while the handler runs ends the request's context.
        int fd = sock.native_handle();
        sock.async_wait(tcp::socket::wait_read, [fd, cancel](const boost::system::error_code& ec) {
          if (ec) return;
          char c;
          ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancel();
        });
        co_await OnFiber(conn.loop->ioc, run);
        boost::system::error_code ignored;
        sock.cancel(ignored);  // the watch for a closed client
        SetCancel(conn, nullptr);
        cancel();
      }

      bool close = !keepAlive || ShuttingDown();
      std::string_view body;
      std::string out = SerializeHead(w, head, close, body);
      conn.deadline = headerDone + options.writeTimeout;
      std::array<asio::const_buffer, 2> parts{asio::buffer(out), asio::buffer(body.data(), body.size())};
      auto [werr, wn] = co_await asio::async_write(sock, parts, kTuple);
      if (werr || close) co_return;
    }
  }

  asio::awaitable<void> Reject(Conn& conn, int status) {
    std::string out = PlainAnswer(status);
    conn.deadline = Clock::now() + std::chrono::seconds(1);
    co_await asio::async_write(conn.socket, asio::buffer(out), kTuple);
  }

  template <class Msg>
  static bool Fill(Msg& msg, Request& req) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view t = req.target;
    if (!t.empty() && t[0] != '/') {
      // Absolute form: drop the scheme and authority.
      size_t scheme = t.find("://");
      if (scheme == std::string_view::npos) return false;
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    size_t q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    if (req.rawPath.empty() || req.rawPath[0] != '/') return false;
    if (!PathUnescape(req.rawPath, req.path)) return false;
    req.routeRawPath = req.rawPath;
    req.routePath = req.path;
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    return true;
  }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

int Server::Port() const { return impl_->port; }

errors::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown || s.serving) return ErrServerClosed();
    s.serving = true;
  }
  if (auto err = s.Listen()) return err;
  asio::co_spawn(s.loops[0]->ioc, s.Accept(), asio::detached);
  for (auto& loop : s.loops) {
    asio::co_spawn(loop->ioc, s.Sweep(*loop), asio::detached);
    s.ioThreads.emplace_back([&ioc = loop->ioc] { ioc.run(); });
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.shuttingDown; });
  return ErrServerClosed();
}

errors::Error Server::Shutdown(const context::Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.StopAccepting();
  }
  s.cv.notify_all();
  std::unique_lock lock(s.mu);
  while (!s.conns.empty()) {
    if (auto err = ctx.Err()) {
      // Past the limit: requests still running are told their client is
      // gone, so their waits on the database or the provider end now.
      for (const auto& conn : s.conns) {
        if (conn->cancelRequest) conn->cancelRequest();
      }
      return err;
    }
    s.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  return ctx.Err();
}

}  // namespace platform::http
