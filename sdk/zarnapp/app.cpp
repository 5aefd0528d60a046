#include "sdk/zarnapp/app.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zarnapp {

namespace detail {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : type.name();
  std::free(raw);
  if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  auto last = name.rfind("::");
  if (last == std::string::npos) return name;
  auto prev = name.rfind("::", last - 1);
  std::string pkg =
      name.substr(prev == std::string::npos ? 0 : prev + 2, last - (prev == std::string::npos ? 0 : prev + 2));
  return pkg + "." + name.substr(last + 2);
}

// SIGINT and SIGTERM reach every subscriber through a self-pipe and a
// dispatcher thread, joined at a normal exit. Each subscription holds one
// pending signal. The handlers stay installed for the rest of the process,
// so later signals are absorbed.
class SignalHub {
 public:
  struct Subscription {
    std::mutex mu;
    std::condition_variable_any cv;
    int pending = 0;
    // The pending signal, or 0 when `stop` was raised first.
    int Wait(std::stop_token stop) {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return pending != 0; });
      return pending;
    }
  };

  static SignalHub& Get() {
    static SignalHub hub;
    return hub;
  }

  // A zero byte (no signal's number) tells the dispatcher to end; the pipe
  // itself stays open for handlers that may still run.
  ~SignalHub() {
    unsigned char stop = 0;
    while (::write(write_fd_, &stop, 1) < 0 && errno == EINTR) {
    }
    dispatcher_.join();
  }

  std::shared_ptr<Subscription> Subscribe() {
    auto sub = std::make_shared<Subscription>();
    std::lock_guard lock(mu_);
    subs_.push_back(sub);
    return sub;
  }

 private:
  static inline int write_fd_ = -1;
  static void OnSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &b, 1);
    errno = saved;
  }

  SignalHub() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "signal pipe");
    write_fd_ = fds[1];
    ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    dispatcher_ = std::thread([this, fd = fds[0]] { Dispatch(fd); });
  }

  void Dispatch(int fd) {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      std::lock_guard lock(mu_);
      for (auto it = subs_.begin(); it != subs_.end();) {
        auto sub = it->lock();
        if (!sub) {
          it = subs_.erase(it);
          continue;
        }
        {
          std::lock_guard sl(sub->mu);
          if (sub->pending == 0) sub->pending = b;
        }
        sub->cv.notify_all();
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  std::thread dispatcher_;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace detail

App::App(std::shared_ptr<const zarnlogger::Logger> l) : log(std::move(l)) {
  if (!log) log = zarnlogger::Discard();
}

App New(std::shared_ptr<const zarnlogger::Logger> log) { return App(std::move(log)); }

void App::Run(const platform::context::Context& ctx, const platform::context::CancelFunc& cancel) {
  log->Info("starting app");
  // The signal watcher's pipe first: a process out of descriptors fails
  // here, before any worker has started.
  (void)detail::SignalHub::Get();
  struct CancelOnExit {
    const platform::context::CancelFunc& f;
    ~CancelOnExit() {
      if (f) f();
    }
  } guard{cancel};
  for (const auto& w : workers) {
    if (!w.component) continue;
    group.Go([c = w.component, ctx] { return c->Start(ctx); });
  }
  handleGracefulShutdown(ctx, cancel);
}

void App::handleGracefulShutdown(const platform::context::Context& ctx, const platform::context::CancelFunc& cancel) {
  // Subscribe before the task starts, so a signal sent right after Run began is not lost.
  auto sub = detail::SignalHub::Get().Subscribe();
  group.Go([sub](std::stop_token stop) -> platform::errors::Error {
    int sig = sub->Wait(stop);
    if (sig == 0) return {};  // the group is being destroyed
    return platform::errors::New("received '" + detail::SignalName(sig) + "' signal");
  });
  platform::errors::Error err = group.Wait();
  log->Error("shutting down", {"error", err});
  Stop(ctx);
  if (cancel) cancel();
  log->Info("app shutdown gracefully");
}

void App::Stop(const platform::context::Context& ctx) {
  log->Info("stopping app");
  for (const auto& w : workers) {
    if (!w.component) continue;
    std::string msg = "stopping worker '" + w.DisplayName() + "'";
    log->Info(msg);
    if (auto err = w.component->Stop(ctx)) log->Error(msg, {"error", err});
  }
  for (const auto& c : closers) {
    if (!c.component) continue;
    std::string msg = "stopping closer '" + c.DisplayName() + "'";
    log->Info(msg);
    if (auto err = c.component->Stop(ctx)) log->Error(msg, {"error", err});
  }
}

}  // namespace zarnapp
