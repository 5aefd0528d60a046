#include "platform/context/context.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fiber/fiber.hpp"
#include "platform/thread/thread.hpp"

namespace platform::context {

const errors::Error& Canceled() {
  static const errors::Error& e = *new errors::Error(errors::New("context canceled"));  // never destroyed
  return e;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error& e = *new errors::Error(errors::New("context deadline exceeded"));  // never destroyed
  return e;
}

namespace detail {

// A node either ends by itself (cancellable) or forwards everything to the
// nearest cancellable ancestor (value nodes, background).
struct Node : std::enable_shared_from_this<Node> {
  std::shared_ptr<Node> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;

  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // waiting for the end
  std::map<uint64_t, std::function<void()>> pending;    // the end came; not yet run
  uint64_t executing = 0;                               // the callback running now
  std::thread::id executing_thread;
  Registration parent_registration;

  // The node that decides when this one ends; nullptr for a context that never ends.
  Node* Owner() {
    Node* n = this;
    while (n && !n->cancellable) n = n->parent.get();
    return n;
  }

  // Runs the callbacks one at a time, so that unregistering one can wait for
  // it to finish (it may use what its owner is about to free).
  void Cancel(const errors::Error& why) {
    std::unique_lock lock(mu);
    if (err) return;
    err = why;
    pending.swap(callbacks);
    cv.notify_all();
    while (!pending.empty()) {
      auto first = pending.begin();
      std::function<void()> f = std::move(first->second);
      executing = first->first;
      executing_thread = std::this_thread::get_id();
      pending.erase(first);
      lock.unlock();
      f();
      lock.lock();
      executing = 0;
      cv.notify_all();
    }
    lock.unlock();
    parent_registration.Reset();
  }

  // Removes a callback; when it is running on another thread, waits for it.
  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) || pending.erase(id)) return;
    cv.wait(lock, [&] { return executing != id || executing_thread == std::this_thread::get_id(); });
  }
};

// Ends contexts whose deadline passed, on threads of their own: a callback
// may be slow (a SQL cancel opens a TCP connection), and it must not hold up
// the deadline thread or the other ends. Threads are started when every one
// is busy, up to a bound, and joined when the canceller goes (at exit, when
// no callback runs: a running one counts as busy).
class Canceller {
 public:
  ~Canceller() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }
  void Post(std::weak_ptr<Node> node) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(node));
    if (idle_ < static_cast<int>(queue_.size()) && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 16;
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      std::weak_ptr<Node> weak = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto node = weak.lock()) {
        platform::thread::Busy busy;  // callbacks reach into their owners' objects
        node->Cancel(DeadlineExceeded());
      }
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<Node>> queue_;
  int idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// One process-wide thread that notices deadlines and hands the ends over;
// it and the canceller's threads are joined at a normal exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Clock::time_point at, std::weak_ptr<Node> node) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, std::move(node));
    }
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();  // before the canceller it hands ends to goes
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Node> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      canceller_.Post(std::move(weak));
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Node>> queue_;
  bool stopping_ = false;
  Canceller canceller_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace detail

using detail::Node;

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

void Registration::Reset() {
  if (!node_) return;
  node_->Unregister(id_);
  node_.reset();
}

Context::Context() : Context(Background()) {}

Context Background() {
  static const auto root = std::make_shared<Node>();
  return Context(root);
}

errors::Error Context::Err() const {
  Node* owner = node_->Owner();
  if (!owner) return {};
  std::lock_guard lock(owner->mu);
  return owner->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

// In a fiber only the fiber sleeps, woken early when the context ends.
static bool SleepInFiber(const Context& ctx, Clock::time_point until) {
  fiber::Waker waker;
  auto reg = ctx.OnDone([&waker] { waker.Wake(); });
  while (!ctx.Done() && Clock::now() < until) fiber::Wait({}, until, &waker);
  return ctx.Done();
}

bool Context::SleepFor(Clock::duration d) const {
  if (fiber::InFiber()) return SleepInFiber(*this, Clock::now() + d);
  Node* owner = node_->Owner();
  if (!owner) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(owner->mu);
  return owner->cv.wait_for(lock, d, [&] { return static_cast<bool>(owner->err); });
}

void Context::Wait() const {
  if (fiber::InFiber()) {
    SleepInFiber(*this, Clock::time_point::max());
    return;
  }
  Node* owner = node_->Owner();
  if (!owner) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(owner->mu);
  owner->cv.wait(lock, [&] { return static_cast<bool>(owner->err); });
}

Registration Context::OnDone(std::function<void()> f) const {
  Node* owner = node_->Owner();
  if (!owner) return {};
  std::unique_lock lock(owner->mu);
  if (owner->err) {
    lock.unlock();
    f();
    return {};
  }
  uint64_t id = owner->next_id++;
  owner->callbacks.emplace(id, std::move(f));
  return Registration(owner->shared_from_this(), id);
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancellable = true;
  std::weak_ptr<Node> weak = node;
  // Registered before the child is visible: if the parent has already ended,
  // the child ends at once with the parent's error.
  node->parent_registration = parent.OnDone([weak, parent] {
    if (auto n = weak.lock()) n->Cancel(parent.Err());
  });
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(Canceled());
  };
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx.node_->deadline = deadline;
  if (deadline <= Clock::now()) {
    ctx.node_->Cancel(DeadlineExceeded());
  } else {
    detail::DeadlineTimer::Get().Add(deadline, ctx.node_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->key = key;
  node->value = std::move(value);
  return Context(node);
}

}  // namespace platform::context
