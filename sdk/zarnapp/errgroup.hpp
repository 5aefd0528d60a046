// errGroup runs tasks on threads of their own and records the first error any
// of them returns; Wait blocks until that first error exists. It does not wait
// for the tasks themselves, which end with the process if they never return.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/errors/errors.hpp"

namespace zarnapp {

class errGroup {
 public:
  errGroup();
  // Starts `f` on a new thread; its error, if first, is recorded.
  void Go(std::function<platform::errors::Error()> f);
  // Blocks until the first error has been recorded and returns it.
  platform::errors::Error Wait();

 private:
  struct State {
    std::once_flag errOnce;
    std::mutex mu;
    std::condition_variable wait;
    bool raised = false;
    platform::errors::Error err;
  };
  std::shared_ptr<State> state_;
};

errGroup newErrGroup();

}  // namespace zarnapp
