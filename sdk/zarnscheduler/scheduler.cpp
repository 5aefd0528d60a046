/*
 * Implements job registration and the two run modes. Jobs can only be added before Start, which
 * marks the scheduler started for good and copies the job list under the mutex. Start then blocks
 * in startCron or startPolling until the run context ends, through Stop, the caller's context (via
 * the watcher) or the parent context. Every run goes through wrapJob, which logs it under the
 * job's name and applies the time-out with executeWithTimeout. Cron mode hands spec and fixed-rate
 * jobs to the engine and gives each fixed-delay job its own thread; polling mode runs due jobs
 * from one loop on a tick grid.
 */
#include "sdk/zarnscheduler/scheduler.hpp"

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

#include "platform/chrono/duration.hpp"
#include "platform/thread/thread.hpp"

namespace zarnscheduler {

namespace context = platform::context;
namespace cron = platform::cron;
namespace errors = platform::errors;
using platform::chrono::FormatDuration;
using platform::chrono::Time;

namespace {

// Routes the engine's records: routine steps at debug level, failures at error level.
class cronLogAdapter : public cron::Logger {
 public:
  explicit cronLogAdapter(zarnscheduler::Logger l) : log(std::move(l)) {}
  // Engine info records go out at debug level; for errors, the engine's error is appended after
  // its key-value pairs.
  void Info(std::string_view msg, const cron::KeysAndValues& kv) const override {
    log->Debug("cron: " + std::string(msg), Args(kv));
  }
  void Error(const errors::Error& err, std::string_view msg, const cron::KeysAndValues& kv) const override {
    auto args = Args(kv);
    args.insert(args.end(), {"error", err});
    log->Error("cron: " + std::string(msg), args);
  }
  zarnscheduler::Logger log;

 private:
  static zarnlogger::Args Args(const cron::KeysAndValues& kv) { return zarnlogger::Args(kv.begin(), kv.end()); }
};

// Rethrowing recovers the message of a std::exception; anything else gets a fixed text.
std::string PanicText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// What a run needs, copied into it, so that runs outliving Start (a
// timed-out body, a fixed-delay task after a failed Start) never reach back
// into the scheduler.
struct Runner {
  Logger log;
  cron::ClockPtr clock;
  Duration timeout;
};

// One call of the body under the time-out. A body that outlasts it runs on in
// its own thread and its result is dropped; an exception that leaves it then
// is logged there.
Error executeWithTimeout(const Runner& r, const Job& fn, const Logger& jobLog) {
  // Without a positive time-out the body runs inline on the caller's thread, and its exceptions
  // reach wrapJob directly.
  if (r.timeout <= Duration::zero()) return fn();
  // The waiter and the body thread share this state, and the body thread may outlive this call.
  // Whichever side takes mu first decides whether the result is delivered (finished) or dropped
  // (abandoned).
  struct Handoff {
    std::mutex mu;
    bool finished = false, abandoned = false;
    Error result;
    std::exception_ptr failure;
  };
  auto h = std::make_shared<Handoff>();
  auto [done, signal] = context::WithCancel(context::Background());
  platform::thread::Spawn([h, fn, jobLog, signal] {
    Error result;
    std::exception_ptr failure;
    try {
      result = fn();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(h->mu);
    // The waiter has already reported the time-out, so an exception from the late body is logged
    // here rather than thrown, and its Error result is lost.
    if (h->abandoned) {
      if (failure) jobLog->Warn("job panicked", {"panic", PanicText(failure)});
    } else {
      h->finished = true;
      h->result = result;
      h->failure = failure;
    }
    signal();
  });
  (void)r.clock->SleepUntil(done, r.clock->Now().Add(r.timeout));
  std::lock_guard lock(h->mu);
  if (h->finished) {
    // The body's exception is rethrown on the caller's thread, so wrapJob logs it as a panic.
    if (h->failure) std::rethrow_exception(h->failure);
    return h->result;
  }
  h->abandoned = true;
  return errors::New("job timed out after " + FormatDuration(r.timeout));
}

// Counts the fixed-delay tasks of cron mode, so that Start waits for them.
struct TaskCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--n == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return n == 0; });
  }
};

}  // namespace

void Scheduler::AddJob(const std::string& name, const std::string& spec, Job fn) {
  std::lock_guard lock(mu);
  if (started)
    throw std::logic_error("zarnscheduler: AddJob(" + errors::Quote(name) + "): jobs cannot be added after Start");
  // An interval of zero marks a spec job; the start functions tell the two kinds apart by it.
  jobs.push_back({name, spec, Duration::zero(), false, nullptr, std::move(fn)});
  log->Info("job added", {"job", name, "spec", spec});
}

void Scheduler::AddIntervalJob(const std::string& name, Duration interval, Job fn) {
  addIntervalJob(name, interval, false, std::move(fn));
}

void Scheduler::AddFixedDelayJob(const std::string& name, Duration interval, Job fn) {
  addIntervalJob(name, interval, true, std::move(fn));
}

void Scheduler::addIntervalJob(const std::string& name, Duration interval, bool fixedDelay, Job fn) {
  // This is checked before the lock and the started check, so a bad interval is reported even
  // after Start; -1500 ms reads as "got -1.5s".
  if (interval <= Duration::zero()) {
    throw std::logic_error(std::string("zarnscheduler: ") + (fixedDelay ? "AddFixedDelayJob" : "AddIntervalJob") + "(" +
                           errors::Quote(name) + "): interval must be positive, got " + FormatDuration(interval));
  }
  std::lock_guard lock(mu);
  if (started)
    throw std::logic_error("zarnscheduler: AddJob(" + errors::Quote(name) + "): jobs cannot be added after Start");
  jobs.push_back({name, "", interval, fixedDelay, nullptr, std::move(fn)});
  log->Info("job added", {"job", name, "interval", interval, "mode", fixedDelay ? "fixed-delay" : "fixed-rate"});
}

Error Scheduler::Start(const context::Context& ctx) {
  std::unique_lock lock(mu);
  // started is never reset, so a second Start fails even after the first one returned or failed.
  if (started) return errors::New("scheduler already started");
  started = true;
  // The run context derives from the parent, so ending the parent ends the run; cancelFn lets Stop
  // end it too.
  auto [runCtx, cancel] = context::WithCancel(parentCtx ? *parentCtx : context::Background());
  cancelFn = cancel;
  // Working from a copy lets the lock be released for the whole run, so Stop and the refusing Add
  // calls never block.
  std::vector<jobEntry> copy = jobs;
  lock.unlock();
  log->Info("scheduler started");
  // The watcher: the caller's context ending stops the run as Stop would.
  auto watch = [&ctx, cancel] { return ctx.OnDone(cancel); };
  return polling ? startPolling(runCtx, std::move(copy), watch) : startCron(runCtx, std::move(copy), watch);
}

// Before Start, cancelFn is empty and nothing happens; the function is copied under the lock and
// called outside it.
void Scheduler::Stop(const context::Context&) {
  context::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    cancel = cancelFn;
  }
  if (cancel) cancel();
}

cron::Options Scheduler::buildCronOptions() const {
  return {.logger = std::make_shared<cronLogAdapter>(log),
          .parser = {.seconds = seconds},
          .location = location,
          .clock = clock};
}

// Parses by adding the spec to a throwaway engine that is never started and reading back the new
// entry's schedule. Parsing therefore follows the same seconds and location settings as cron mode.
std::expected<cron::SchedulePtr, Error> Scheduler::parseSchedule(const std::string& spec) const {
  cron::Cron probe(buildCronOptions());
  auto id = probe.AddFunc(spec, [] {});
  if (!id) {
    return std::unexpected(errors::WithCause(
        "zarnscheduler: parse spec " + errors::Quote(spec) + ": " + id.error().Message(), id.error()));
  }
  for (const auto& e : probe.Entries()) {
    if (e.id == *id) return e.schedule;
  }
  return std::unexpected(errors::New("zarnscheduler: schedule not found for spec " + errors::Quote(spec)));
}

std::function<void()> Scheduler::wrapJob(const std::string& name, Job fn) const {
  Runner r{log, clock, timeout};
  return [r, name, fn = std::move(fn)] {
    Logger jobLog = std::make_shared<zarnlogger::Log>(r.log->With({"job", name}));
    try {
      Time start = r.clock->Now();
      jobLog->Info("job started");
      Error err = executeWithTimeout(r, fn, jobLog);
      auto took = r.clock->Now().Sub(start);
      if (err) {
        jobLog->Warn("job failed", {"error", err, "duration", took});
      } else {
        jobLog->Info("job completed", {"duration", took});
      }
    } catch (...) {
      jobLog->Warn("job panicked", {"panic", PanicText(std::current_exception())});
    }
  };
}

Error Scheduler::startCron(const context::Context& runCtx, std::vector<jobEntry> list, const WatchFn& watch) {
  auto engine = std::make_unique<cron::Cron>(buildCronOptions());
  cron::Cron* c = engine.get();
  {
    std::lock_guard lock(mu);
    cron = std::move(engine);
  }
  auto tasks = std::make_shared<TaskCount>();
  for (auto& job : list) {
    auto run = wrapJob(job.name, job.fn);
    // Each fixed-delay task sleeps a full interval and then runs, so the next wait starts only
    // after the run ends. The task ends when SleepUntil returns false once runCtx ends.
    if (job.fixedDelay) {
      tasks->Add();
      platform::thread::Spawn([runCtx, run, interval = job.interval, clk = clock, tasks] {
        while (clk->SleepUntil(runCtx, clk->Now().Add(interval))) run();
        tasks->Done();
      });
    } else if (job.interval <= Duration::zero()) {
      auto id = c->AddFunc(job.spec, run);
      if (!id) return errors::Wrap("s.cron.AddFunc", id.error());
    } else {
      c->Schedule(cron::Every(job.interval), run);
    }
  }
  auto watcher = watch();
  c->Start();
  // Shutdown order: wait for the run context to end, stop the engine and wait for its running
  // jobs, then wait for every fixed-delay task.
  runCtx.Wait();
  c->Stop().Wait();
  tasks->Wait();
  log->Info("scheduler stopped");
  return {};
}

Error Scheduler::startPolling(const context::Context& runCtx, std::vector<jobEntry> list, const WatchFn& watch) {
  // Schedules are resolved before anything runs, so a bad spec fails Start before the watcher or
  // any job starts.
  for (auto& job : list) {
    if (job.interval <= Duration::zero()) {
      auto schedule = parseSchedule(job.spec);
      if (!schedule) return schedule.error();
      job.schedule = *schedule;
    } else {
      job.schedule = cron::Every(job.interval);
    }
  }
  struct jobState {
    const jobEntry* entry;
    Time next, prev;
    std::function<void()> run;
  };
  Time start = clock->Now();
  std::vector<jobState> states;
  for (const auto& job : list) states.push_back({&job, job.schedule->Next(start), Time(), wrapJob(job.name, job.fn)});
  auto watcher = watch();
  log->Info("polling scheduler started", {"poll_interval", pollInterval});
  // Ticks fall on start + k * pollInterval. A round that outlasts ticks gets
  // the first tick after the moment the previous one was taken, at once; the
  // rest are dropped.
  Time tick = start.Add(pollInterval);
  while (clock->SleepUntil(runCtx, tick)) {
    Time taken = clock->Now();
    for (auto& st : states) {
      // A zero next time means the schedule has no further run; a job is due when its time is at
      // or before the tick.
      if (st.next.IsZero() || st.next.After(tick)) continue;
      st.run();
      st.prev = st.next;
      // Fixed-delay jobs count from when the run ended; the others take the schedule's next time
      // after the tick, not after now.
      st.next = st.entry->fixedDelay ? clock->Now().Add(st.entry->interval) : st.entry->schedule->Next(tick);
    }
    // Integer division picks the tick after taken: with start 0 and interval 1 s, taken at 1.0 s
    // gives 2.0 s. If the round ran until 3.5 s, that sleep returns at once. The next round, taken
    // at 3.5 s, gives 4.0 s, so 3.0 s is dropped.
    tick = start.Add(pollInterval * (taken.Sub(start) / pollInterval + 1));
  }
  log->Info("scheduler stopped");
  return {};
}

Option WithLogger(Logger l) {
  return [l](Scheduler& s) { s.log = l; };
}
Option WithPolling(Duration interval) {
  return [interval](Scheduler& s) {
    s.polling = true;
    s.pollInterval = interval > Duration::zero() ? interval : std::chrono::seconds(1);
  };
}
Option WithLocation(platform::chrono::LocationPtr zone) {
  return [zone](Scheduler& s) { s.location = zone; };
}
Option WithSeconds() {
  return [](Scheduler& s) { s.seconds = true; };
}
Option WithTimeout(Duration t) {
  return [t](Scheduler& s) { s.timeout = t; };
}
Option WithParentContext(context::Context ctx) {
  return [ctx](Scheduler& s) { s.parentCtx = ctx; };
}
Option WithClock(cron::ClockPtr clock) {
  return [clock](Scheduler& s) { s.clock = clock; };
}

std::unique_ptr<Scheduler> New(std::vector<Option> options) {
  auto s = std::make_unique<Scheduler>();
  s->log = zarnlogger::Discard();
  for (const auto& o : options) o(*s);
  return s;
}

}  // namespace zarnscheduler
