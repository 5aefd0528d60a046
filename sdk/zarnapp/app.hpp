// Runs a service's long-lived components.
//
// Workers are started each on a thread of its own; closers are only released
// at the end. Run blocks until a worker fails or SIGINT/SIGTERM arrives, then
// stops every worker and closer in registration order, logging each step.
// Run does not wait for the workers' Start calls to return; destroying the
// App does, up to errGroup::kJoinLimit (see errgroup.hpp), so a worker that
// returns from Start once stopped is joined before its objects go away.
//
//   zarnapp::App app = zarnapp::New(log);
//   app.AddWorker(server);               // std::shared_ptr: shown as "*pkg.Type"
//   app.AddCloser(closerAdapter{db});     // by value: shown as "pkg.Type"
//   auto [ctx, cancel] = context::WithCancel(context::Background());
//   app.Run(ctx, cancel);
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "sdk/zarnapp/errgroup.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnapp {

class Worker {
 public:
  virtual ~Worker() = default;
  // Runs the worker, possibly for its whole life. An error asks the application to shut down.
  virtual platform::errors::Error Start(const platform::context::Context& ctx) = 0;
  virtual platform::errors::Error Stop(const platform::context::Context& ctx) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual platform::errors::Error Stop(const platform::context::Context& ctx) = 0;
};

namespace detail {
// "pkg.Type" from the dynamic type: the innermost namespace and the class name.
std::string TypeName(const std::type_info& type);
}  // namespace detail

class App {
 public:
  explicit App(std::shared_ptr<const zarnlogger::Logger> log);

  void AddWorker(std::shared_ptr<Worker> w) { workers.push_back({std::move(w), true}); }
  template <class W>
  requires std::is_base_of_v<Worker, W>
  void AddWorker(W w) { workers.push_back({std::make_shared<W>(std::move(w)), false}); }
  void AddCloser(std::shared_ptr<Closer> c) { closers.push_back({std::move(c), true}); }
  template <class C>
  requires std::is_base_of_v<Closer, C>
  void AddCloser(C c) { closers.push_back({std::make_shared<C>(std::move(c)), false}); }

  // Blocks until the graceful shutdown has finished. `cancel` is called on every way out.
  void Run(const platform::context::Context& ctx, const platform::context::CancelFunc& cancel);
  // Stops all workers, then all closers, in registration order.
  void Stop(const platform::context::Context& ctx);

 private:
  template <class T>
  struct Entry {
    std::shared_ptr<T> component;  // nullptr: absent, skipped at start and stop
    bool byReference;
    std::string DisplayName() const { return (byReference ? "*" : "") + detail::TypeName(typeid(*component)); }
  };
  void handleGracefulShutdown(const platform::context::Context& ctx, const platform::context::CancelFunc& cancel);

  std::vector<Entry<Worker>> workers;
  std::vector<Entry<Closer>> closers;
  errGroup group;
  std::shared_ptr<const zarnlogger::Logger> log;
};

App New(std::shared_ptr<const zarnlogger::Logger> log);

}  // namespace zarnapp
