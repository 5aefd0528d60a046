#include "platform/fiber/fiber.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "platform/fiber/loop.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUOTARIUM_FIBER_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
#define QUOTARIUM_FIBER_ASAN 0
#endif

namespace platform::fiber {

namespace asio = boost::asio;
namespace bctx = boost::context;

namespace {

// Only pages a fiber touches become resident; the rest is address space.
// Sanitized frames are several times larger.
constexpr size_t kStackSize = QUOTARIUM_FIBER_ASAN ? (4 << 20) : (512 << 10);
constexpr size_t kGuardSize = 16 << 10;
constexpr size_t kCachedStacks = 32;

void Unmap(const bctx::stack_context& sc) {
  ::munmap(static_cast<char*>(sc.sp) - sc.size - kGuardSize, sc.size + kGuardSize);
}

// Finished fibers leave their stacks here for the next ones on the thread:
// mapping and unmapping one per request would cost two system calls each.
struct StackCache {
  std::vector<bctx::stack_context> free;
  ~StackCache() {
    for (const auto& sc : free) Unmap(sc);
  }
};
thread_local StackCache stacks;

struct Fiber {
  asio::io_context* ioc = nullptr;
  std::move_only_function<void()> fn;
  bctx::fiber self;  // the fiber, while it is suspended
  bctx::fiber back;  // whoever resumed it, while it runs
  bool done = false;
  // Where each side's stack lies, for the address sanitizer.
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  void* fakeStack = nullptr;
  const void* fromBottom = nullptr;
  size_t fromSize = 0;
};

thread_local Fiber* current = nullptr;

// Stacks with an inaccessible guard below them: running off the end
// faults at once instead of writing over a neighbour.
struct CachedStack {
  Fiber* owner;
  bctx::stack_context allocate() {
    bctx::stack_context sc;
    if (!stacks.free.empty()) {
      sc = stacks.free.back();
      stacks.free.pop_back();
    } else {
      void* base = ::mmap(nullptr, kStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      ::mprotect(base, kGuardSize, PROT_NONE);
      sc.size = kStackSize;
      sc.sp = static_cast<char*>(base) + kGuardSize + kStackSize;
    }
    owner->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    owner->stackSize = sc.size;
    return sc;
  }
  void deallocate(bctx::stack_context& sc) {
#if QUOTARIUM_FIBER_ASAN
    // Frames that never returned (the fiber's entry) leave their poison behind.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
    if (stacks.free.size() < kCachedStacks) {
      stacks.free.push_back(sc);
    } else {
      Unmap(sc);
    }
  }
};

// The address sanitizer follows switches between stacks when told.
void StartSwitch(void** fake, const void* bottom, size_t size) {
#if QUOTARIUM_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

void FinishSwitch(void* fake, const void** bottom, size_t* size) {
#if QUOTARIUM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}

Fiber* Make(asio::io_context& ioc, std::move_only_function<void()> fn) {
  auto* f = new Fiber{.ioc = &ioc, .fn = std::move(fn)};
  f->self = bctx::fiber(std::allocator_arg, CachedStack{f}, [f](bctx::fiber&& back) {
    f->back = std::move(back);
    FinishSwitch(nullptr, &f->fromBottom, &f->fromSize);
    try {
      f->fn();
    } catch (const bctx::detail::forced_unwind&) {
      throw;
    } catch (...) {
    }
    f->fn = nullptr;
    f->done = true;
    StartSwitch(nullptr, f->fromBottom, f->fromSize);  // this stack is going away
    return std::move(f->back);
  });
  return f;
}

void Resume(Fiber* f) {
  Fiber* prev = current;
  current = f;
  void* fake = nullptr;
  StartSwitch(&fake, f->stackBottom, f->stackSize);
  f->self = std::move(f->self).resume();
  FinishSwitch(fake, nullptr, nullptr);
  current = prev;
  if (f->done) delete f;
}

void Suspend() {
  Fiber* f = current;
  StartSwitch(&f->fakeStack, f->fromBottom, f->fromSize);
  f->back = std::move(f->back).resume();
  FinishSwitch(f->fakeStack, &f->fromBottom, &f->fromSize);
}

// An eventfd per thread, through which a waker ends a thread's poll. Shared
// with the wake function, so a late wake never writes to a closed descriptor.
struct EventFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    [[maybe_unused]] auto r = ::read(fd, &n, sizeof n);
  }
};

const std::shared_ptr<EventFd>& ThreadEvent() {
  thread_local std::shared_ptr<EventFd> event = std::make_shared<EventFd>();
  return event;
}

}  // namespace

// A wake is delivered while holding the lock, so once the waiting side has
// disarmed (under the same lock) nothing reaches its loop or descriptor.
struct Waker::State {
  std::mutex mu;
  bool pending = false;
  std::function<void()> armed;  // how to reach the party waiting now
};

Waker::Waker() : s_(std::make_shared<State>()) {}
Waker::~Waker() = default;

namespace {

// Reaches the party armed now, or keeps the wake for the next Wait; `st.mu` is held.
void Deliver(Waker::State& st) {
  if (!st.armed) {
    st.pending = true;
    return;
  }
  auto wake = std::move(st.armed);
  st.armed = nullptr;
  wake();
}

}  // namespace

void Waker::Wake() {
  std::lock_guard lock(s_->mu);
  Deliver(*s_);
}

bool InFiber() { return current != nullptr; }

namespace {

struct Pending {
  Fiber* fiber;
  bool fired = false;
};

void Fire(const std::shared_ptr<Pending>& p) {
  if (p->fired) return;
  p->fired = true;
  Resume(p->fiber);
}

// Returns false when the waker had a wake kept (nothing to wait for).
bool Arm(Waker::State* st, std::function<void()> wake) {
  std::lock_guard lock(st->mu);
  if (st->pending) {
    st->pending = false;
    return false;
  }
  st->armed = std::move(wake);
  return true;
}

void Disarm(Waker::State* st) {
  std::lock_guard lock(st->mu);
  st->armed = nullptr;
}

void WaitInFiber(std::span<FdWait> fds, Clock::time_point deadline, const std::shared_ptr<Waker::State>& st) {
  Fiber* f = current;
  asio::io_context& ioc = *f->ioc;
  auto p = std::make_shared<Pending>(f);
  if (st) {
    bool armed = Arm(st.get(), [p, &ioc, weak = std::weak_ptr<Waker::State>(st)] {
      asio::post(ioc, [p, weak] {
        if (!p->fired) return Fire(p);
        // The fiber went on for another reason: the wake goes to its next wait.
        auto s = weak.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        Deliver(*s);
      });
    });
    if (!armed) return;
  }
  bool immediate = false;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watched;
  watched.reserve(fds.size());
  for (auto& fd : fds) {
    fd.ready = 0;
    auto d = std::make_unique<asio::posix::stream_descriptor>(ioc);
    boost::system::error_code ec;
    d->assign(fd.fd, ec);
    if (ec) {  // not something the loop can watch: let the caller try it
      fd.ready = fd.events;
      immediate = true;
      continue;
    }
    for (int kind : {kRead, kWrite}) {
      if (!(fd.events & kind)) continue;
      auto what =
          kind == kRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
      d->async_wait(what, [p, &fd, kind](const boost::system::error_code& ec) {
        if (p->fired || ec == asio::error::operation_aborted) return;
        fd.ready |= kind;
        Fire(p);
      });
    }
    watched.push_back(std::move(d));
  }
  asio::steady_timer timer(ioc);
  if (!immediate) {
    if (deadline != Clock::time_point::max()) {
      timer.expires_at(deadline);
      timer.async_wait([p](const boost::system::error_code& ec) {
        if (!ec) Fire(p);
      });
    }
    Suspend();
  }
  p->fired = true;
  if (st) Disarm(st.get());
  for (auto& d : watched) {
    boost::system::error_code ec;
    d->cancel(ec);
    d->release();
  }
}

void WaitOnThread(std::span<FdWait> fds, Clock::time_point deadline, const std::shared_ptr<Waker::State>& st) {
  std::vector<pollfd> pfds;
  pfds.reserve(fds.size() + 1);
  for (auto& fd : fds) {
    fd.ready = 0;
    short events = 0;
    if (fd.events & kRead) events |= POLLIN;
    if (fd.events & kWrite) events |= POLLOUT;
    pfds.push_back({fd.fd, events, 0});
  }
  const auto& event = ThreadEvent();
  if (st) {
    if (!Arm(st.get(), [event] { event->Signal(); })) return;
    pfds.push_back({event->fd, POLLIN, 0});
  }
  int timeout = -1;
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }
  int n = ::poll(pfds.data(), pfds.size(), timeout);
  if (st) {
    Disarm(st.get());
    if (n > 0 && pfds.back().revents) event->Drain();
  }
  if (n <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    short r = pfds[i].revents;
    if (r & (POLLERR | POLLHUP | POLLNVAL)) {
      fds[i].ready = fds[i].events;
      continue;
    }
    if (r & POLLIN) fds[i].ready |= kRead;
    if (r & POLLOUT) fds[i].ready |= kWrite;
  }
}

}  // namespace

void Wait(std::span<FdWait> fds, Clock::time_point deadline, Waker* waker) {
  std::shared_ptr<Waker::State> st = waker ? waker->s_ : nullptr;
  if (current) {
    WaitInFiber(fds, deadline, st);
  } else {
    WaitOnThread(fds, deadline, st);
  }
}

void Spawn(asio::io_context& ioc, std::move_only_function<void()> fn) {
  Fiber* f = Make(ioc, std::move(fn));
  if (!current && ioc.get_executor().running_in_this_thread()) {
    Resume(f);
  } else {
    asio::post(ioc, [f] { Resume(f); });
  }
}

void ForEach(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (width <= 1 || n == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  width = std::min(width, n);
  // Every fiber of the call runs on one thread: the shared counters need no lock.
  struct Run {
    size_t next = 0;
    size_t running = 0;
    std::exception_ptr error;
    std::function<void()> finished;
  } run;
  run.running = width;
  auto body = [&run, &fn, n] {
    while (run.next < n) {
      size_t i = run.next++;
      try {
        fn(i);
      } catch (...) {
        if (!run.error) run.error = std::current_exception();
      }
    }
    if (--run.running == 0) run.finished();
  };
  if (current) {
    Waker done;
    run.finished = [&done] { done.Wake(); };
    for (size_t i = 0; i < width; ++i) Spawn(*current->ioc, body);
    while (run.running > 0) Wait({}, Clock::time_point::max(), &done);
  } else {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    run.finished = [&work] { work.reset(); };
    for (size_t i = 0; i < width; ++i) Spawn(ioc, body);
    ioc.run();
  }
  if (run.error) std::rethrow_exception(run.error);
}

}  // namespace platform::fiber
