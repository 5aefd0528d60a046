#include "platform/thread/thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::thread {

namespace {
std::atomic<int> busy{0};  // trivially destructible: valid during static destruction too
}  // namespace

Busy::Busy() { busy.fetch_add(1); }
Busy::~Busy() { busy.fetch_sub(1); }

namespace {

// The owner of the threads handed to the process. Ended ones are joined as
// new ones come; the destructor (a normal exit, so none is busy) joins the rest.
class Keeper {
 public:
  static Keeper& Get() {
    static Keeper keeper;
    return keeper;
  }
  void Add(std::jthread t, std::shared_ptr<std::atomic<bool>> ended) {
    std::lock_guard lock(mu_);
    std::erase_if(threads_, [](Entry& e) {
      if (!e.ended || !e.ended->load()) return false;
      e.thread.join();  // its body has returned: only the thread's own end is waited for
      return true;
    });
    threads_.push_back({std::move(t), std::move(ended)});
  }
  ~Keeper() {
    std::lock_guard lock(mu_);
    threads_.clear();  // joins
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;  // nullptr: adopted, known to end only at exit
  };
  std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace

void Spawn(std::function<void()> f) {
  // Counted before the thread exists, so an exit decided right after this
  // call already sees it.
  auto guard = std::make_unique<Busy>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([f = std::move(f), guard = std::move(guard), ended]() mutable {
    f();
    f = nullptr;  // what the body captured is released while still counted
    guard.reset();
    ended->store(true);
  });
  Keeper::Get().Add(std::move(t), std::move(ended));
}

void Adopt(std::jthread t) { Keeper::Get().Add(std::move(t), nullptr); }

int BusyCount() { return busy.load(); }

void ExitProcess(int code) {
  if (busy.load() == 0) std::exit(code);
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace platform::thread
