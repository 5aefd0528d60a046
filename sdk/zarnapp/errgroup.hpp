// errGroup runs tasks on threads of their own and records the first error any
// of them returns; Wait blocks until that first error exists. It does not wait
// for the tasks themselves.
//
// The group owns its threads. When it is destroyed it asks every task to stop
// (the stop token a task may take), waits up to the join limit for all of
// them, and joins them; tasks still running after the limit are left to run
// on, counted as busy (platform/thread) so that the process ends without
// destroying anything under them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/errors/errors.hpp"

namespace zarnapp {

class errGroup {
 public:
  // How long destruction waits for tasks still running.
  static constexpr std::chrono::milliseconds kJoinLimit{5000};

  explicit errGroup(std::chrono::milliseconds joinLimit = kJoinLimit);
  ~errGroup();
  errGroup(errGroup&&) = default;
  errGroup& operator=(errGroup&&) = delete;

  // Starts `f` on a new thread; its error, if first, is recorded.
  void Go(std::function<platform::errors::Error()> f);
  // The same for a task that ends early when its stop token is raised.
  void Go(std::function<platform::errors::Error(std::stop_token)> f);
  // Blocks until the first error has been recorded and returns it.
  platform::errors::Error Wait();

 private:
  struct State {
    std::once_flag errOnce;
    std::mutex mu;
    std::condition_variable wait;
    bool raised = false;
    platform::errors::Error err;
    int running = 0;  // tasks whose function has not returned
    std::condition_variable ended;
  };
  std::shared_ptr<State> state_;
  std::vector<std::jthread> threads_;
  std::chrono::milliseconds joinLimit_;
};

errGroup newErrGroup();

}  // namespace zarnapp
