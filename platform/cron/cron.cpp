/*
 * Runs jobs on their schedules. Entries live in a shared State; Start spawns a loop that sleeps on
 * the clock until the earliest due moment, starts each due body on its own thread, and schedules
 * it again. Adding an entry while running, or stopping, ends the loop's current sleep through
 * `wake`. Stop joins the loop and returns a context that ends once every run in flight has
 * finished. The loop and each run hold the State, so it outlives the Cron object.
 */
#include "platform/cron/cron.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/thread/thread.hpp"

namespace platform::cron {

using chrono::Time;

struct Cron::State {
  struct Item {
    EntryID id;
    SchedulePtr schedule;
    std::function<void()> body;
    Time next, prev;
  };
  Options options;
  mutable std::mutex mu;
  std::vector<Item> items;
  EntryID lastID = 0;
  bool running = false, stopping = false;
  context::CancelFunc wake;  // ends the loop's current sleep
  int inFlight = 0;
  std::vector<context::CancelFunc> allDone;

  void Log(std::string_view msg, KeysAndValues kv) const {
    if (options.logger) options.logger->Info(msg, kv);
  }
  Time Now() const { return options.clock->Now().In(options.location); }

  // Starts one run on a thread of its own; it holds the state alive.
  static void Launch(const std::shared_ptr<State>& self, std::function<void()> body) {
    // The caller must hold mu.
    ++self->inFlight;  // under mu
    platform::thread::Spawn([self, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        if (self->options.logger) self->options.logger->Error(errors::New(e.what()), "panic", {});
      } catch (...) {
        if (self->options.logger) self->options.logger->Error(errors::New("unknown exception"), "panic", {});
      }
      std::lock_guard lock(self->mu);
      // The last run to finish ends every context that Stop handed out.
      if (--self->inFlight == 0) {
        for (auto& done : self->allDone) done();
        self->allDone.clear();
      }
    });
  }

  static void Loop(const std::shared_ptr<State>& self) {
    self->Log("start", {});
    std::unique_lock lock(self->mu);
    Time now = self->Now();
    for (auto& item : self->items) {
      // Entries added before Start have a zero `next` until this point.
      item.next = item.schedule->Next(now);
      self->Log("schedule", {"now", chrono::FormatRFC3339(now, false), "entry", std::to_string(item.id), "next",
                             chrono::FormatRFC3339(item.next, false)});
    }
    while (!self->stopping) {
      // The earliest moment any entry is due; with none, a long sleep that an Add ends.
      Time until = now.Add(std::chrono::hours(100000));
      for (const auto& item : self->items) {
        // Entries whose `next` is zero are left out of the choice.
        if (!item.next.IsZero() && item.next.Before(until)) until = item.next;
      }
      // Each round uses a fresh context, whose cancel is stored so that Schedule and Stop can end
      // this sleep.
      auto [sleep, wake] = context::WithCancel(context::Background());
      self->wake = wake;
      lock.unlock();
      bool timeUp = self->options.clock->SleepUntil(sleep, until);
      lock.lock();
      self->wake = nullptr;
      if (self->stopping) break;
      now = self->Now();
      // Woken early, for example by an Add, so the sleep target is worked out again with the
      // current entries.
      if (!timeUp) {
        self->Log("wake", {"now", chrono::FormatRFC3339(now, false)});
        continue;
      }
      for (auto& item : self->items) {
        // Due once `next` is not after now. `next` is then computed from now, so runs missed
        // during a long sleep are not replayed one by one.
        if (item.next.IsZero() || item.next.After(now)) continue;
        Launch(self, item.body);
        item.prev = item.next;
        item.next = item.schedule->Next(now);
        self->Log("run", {"now", chrono::FormatRFC3339(now, false), "entry", std::to_string(item.id), "next",
                          chrono::FormatRFC3339(item.next, false)});
      }
    }
    self->Log("stop", {});
  }
};

Cron::Cron(Options options) : state_(std::make_shared<State>()) {
  if (!options.clock) options.clock = SystemClock();
  if (!options.location) options.location = chrono::Location::Local();
  state_->options = std::move(options);
}

Cron::~Cron() { (void)Stop(); }

std::expected<EntryID, errors::Error> Cron::AddFunc(std::string_view spec, std::function<void()> body) {
  auto schedule = state_->options.parser.Parse(spec);
  if (!schedule) return std::unexpected(schedule.error());
  return Schedule(*schedule, std::move(body));
}

EntryID Cron::Schedule(SchedulePtr schedule, std::function<void()> body) {
  std::lock_guard lock(state_->mu);
  State::Item item{++state_->lastID, std::move(schedule), std::move(body), {}, {}};
  // When not running, `next` stays zero and Loop fills it in when it starts.
  if (state_->running) {
    item.next = item.schedule->Next(state_->Now());
    if (state_->wake) state_->wake();
  }
  state_->items.push_back(std::move(item));
  return state_->lastID;
}

std::vector<Entry> Cron::Entries() const {
  std::lock_guard lock(state_->mu);
  std::vector<Entry> out;
  for (const auto& item : state_->items) out.push_back({item.id, item.schedule});
  return out;
}

void Cron::Start() {
  std::lock_guard lock(state_->mu);
  // Once stopped, a Cron cannot start again.
  if (state_->running || state_->stopping) return;
  state_->running = true;
  loop_ = std::thread([self = state_] { State::Loop(self); });
}

context::Context Cron::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    if (state_->wake) state_->wake();
  }
  if (loop_.joinable()) loop_.join();
  auto [done, cancel] = context::WithCancel(context::Background());
  std::lock_guard lock(state_->mu);
  // Checked under mu, so a run finishing between this check and the push cannot be missed.
  if (state_->inFlight == 0) {
    cancel();
  } else {
    state_->allDone.push_back(cancel);
  }
  return done;
}

}  // namespace platform::cron
