// Runs named jobs again and again: on a cron specification, at a fixed rate
// or with a fixed delay between runs, each run optionally limited by a
// time-out, and every run logged under the job's name ("job started",
// "job completed", "job failed", "job panicked").
//
// Two modes: in cron mode the cron engine fires the jobs and every run gets
// a thread of its own; in polling mode (WithPolling) one loop wakes at a
// fixed interval and runs every due job in turn, so runs never overlap.
//
//   auto s = zarnscheduler::New({zarnscheduler::WithLogger(log), zarnscheduler::WithPolling(1s)});
//   s->AddJob("sync-all", "*/5 * * * *", [&] { return svc.SyncAll(ctx); });
//   std::thread t([&] { s->Start(ctx); });   // blocks until Stop
//   s->Stop(ctx);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/cron/cron.hpp"
#include "platform/errors/errors.hpp"
#include "sdk/zarnlogger/logger.hpp"

namespace zarnscheduler {

using platform::errors::Error;
using Duration = std::chrono::nanoseconds;
using Logger = std::shared_ptr<const zarnlogger::Logger>;
using Job = std::function<Error()>;

struct jobEntry {
  std::string name;
  std::string spec;      // empty for interval jobs
  Duration interval{0};  // > 0 for interval jobs
  bool fixedDelay = false;
  platform::cron::SchedulePtr schedule;  // set by Start in polling mode
  Job fn;
};

class Scheduler {
 public:
  // Registration; misuse throws std::logic_error with the reason.
  void AddJob(const std::string& name, const std::string& spec, Job fn);
  void AddIntervalJob(const std::string& name, Duration interval, Job fn);
  void AddFixedDelayJob(const std::string& name, Duration interval, Job fn);

  // Runs until Stop, until ctx ends or until the parent context ends; fails
  // at once on a specification that does not parse, or when started before.
  Error Start(const platform::context::Context& ctx);
  // Ends the run and returns at once; runs in progress are not awaited.
  void Stop(const platform::context::Context& ctx);

  Logger log;
  platform::chrono::LocationPtr location;
  bool seconds = false;
  Duration timeout{0};
  bool polling = false;
  Duration pollInterval{0};
  std::optional<platform::context::Context> parentCtx;
  std::vector<jobEntry> jobs;
  std::mutex mu;
  std::unique_ptr<platform::cron::Cron> cron;
  platform::context::CancelFunc cancelFn;
  bool started = false;
  platform::cron::ClockPtr clock = platform::cron::SystemClock();

 private:
  // Starts the watcher of Start's context; it lasts as long as the result.
  using WatchFn = std::function<platform::context::Registration()>;
  void addIntervalJob(const std::string& name, Duration interval, bool fixedDelay, Job fn);
  Error startCron(const platform::context::Context& runCtx, std::vector<jobEntry> list, const WatchFn& watch);
  Error startPolling(const platform::context::Context& runCtx, std::vector<jobEntry> list, const WatchFn& watch);
  std::expected<platform::cron::SchedulePtr, Error> parseSchedule(const std::string& spec) const;
  std::function<void()> wrapJob(const std::string& name, Job fn) const;
  platform::cron::Options buildCronOptions() const;
};

using Option = std::function<void(Scheduler&)>;
Option WithLogger(Logger log);
Option WithPolling(Duration interval);  // 0 or less: 1 s
Option WithLocation(platform::chrono::LocationPtr zone);
Option WithSeconds();
Option WithTimeout(Duration timeout);
Option WithParentContext(platform::context::Context ctx);
// The time source; tests drive a platform::cron::ManualClock.
Option WithClock(platform::cron::ClockPtr clock);

std::unique_ptr<Scheduler> New(std::vector<Option> options = {});

}  // namespace zarnscheduler
