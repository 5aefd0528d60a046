/*
 * Each task runs on its own jthread that holds the shared State, so a thread outliving the group
 * still has its state and function. The first error is stored once under the mutex and releases
 * Wait; a running count lets the destructor wait, up to the join limit, for all tasks.
 */
#include "sdk/zarnapp/errgroup.hpp"

#include <exception>

#include "platform/thread/thread.hpp"

namespace zarnapp {

errGroup::errGroup(std::chrono::milliseconds joinLimit) : state_(std::make_shared<State>()), joinLimit_(joinLimit) {}

errGroup newErrGroup() { return errGroup(); }

errGroup::~errGroup() {
  if (!state_) return;  // moved from
  // Asked to stop first, so tasks that take a stop token, such as the signal waiter, can end
  // within the wait.
  for (auto& t : threads_) t.request_stop();
  std::unique_lock lock(state_->mu);
  bool allEnded = state_->ended.wait_for(lock, joinLimit_, [&] { return state_->running == 0; });
  lock.unlock();
  for (auto& t : threads_) {
    if (allEnded) {
      t.join();
    } else {
      // Each holds the state and its function, counted as busy until it returns.
      platform::thread::Adopt(std::move(t));
    }
  }
}

void errGroup::Go(std::function<platform::errors::Error()> f) {
  Go([f = std::move(f)](std::stop_token) { return f(); });
}

void errGroup::Go(std::function<platform::errors::Error(std::stop_token)> f) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  // Counted as busy before the thread starts; the count ends only when the thread's copy of the
  // lambda, which holds the last reference, is destroyed.
  auto busy = std::make_shared<platform::thread::Busy>();
  threads_.emplace_back([state = state_, f = std::move(f), busy](std::stop_token stop) {
    platform::errors::Error err;
    try {
      err = f(stop);
    } catch (const std::exception& e) {
      // A thrown std::exception becomes an error, so it can shut the application down like a
      // returned one.
      err = platform::errors::New(std::string("unexpected failure: ") + e.what());
    }
    if (err) {
      std::call_once(state->errOnce, [&] {
        {
          std::lock_guard lock(state->mu);
          state->err = err;
          state->raised = true;  // raised last, so a released waiter sees the error
        }
        state->wait.notify_all();
      });
    }
    std::lock_guard lock(state->mu);
    // Decremented after any error is recorded, so once the destructor sees zero every error is
    // already stored.
    if (--state->running == 0) state->ended.notify_all();
  });
}

platform::errors::Error errGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->wait.wait(lock, [&] { return state_->raised; });
  return state_->err;
}

}  // namespace zarnapp
