#include "sdk/zarnapp/errgroup.hpp"

#include <exception>
#include <thread>

namespace zarnapp {

errGroup::errGroup() : state_(std::make_shared<State>()) {}

errGroup newErrGroup() { return errGroup(); }

void errGroup::Go(std::function<platform::errors::Error()> f) {
  std::thread([state = state_, f = std::move(f)] {
    platform::errors::Error err;
    try {
      err = f();
    } catch (const std::exception& e) {
      err = platform::errors::New(std::string("unexpected failure: ") + e.what());
    }
    if (!err) return;
    std::call_once(state->errOnce, [&] {
      {
        std::lock_guard lock(state->mu);
        state->err = err;
        state->raised = true;  // raised last, so a released waiter sees the error
      }
      state->wait.notify_all();
    });
  }).detach();
}

platform::errors::Error errGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->wait.wait(lock, [&] { return state_->raised; });
  return state_->err;
}

}  // namespace zarnapp
