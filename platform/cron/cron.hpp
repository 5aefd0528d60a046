// The cron engine: entries (a schedule and a body) with identifiers, a loop
// in its own thread that sleeps until the earliest entry is due and starts
// every due run on a thread of its own, and a stop that answers a context
// which ends once the runs still in progress have finished.
//
//   cron::Cron c({.logger = adapter, .location = zone});
//   auto id = c.AddFunc("*/5 * * * *", [] { ... });   // or the parser's error
//   c.Start();
//   ...
//   c.Stop().Wait();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cron/clock.hpp"
#include "platform/cron/schedule.hpp"

namespace platform::cron {

using EntryID = int;
using KeysAndValues = std::vector<std::string>;  // key, value, key, value, ...

// What the engine logs through: routine steps and failures of runs.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view msg, const KeysAndValues& kv) const = 0;
  virtual void Error(const errors::Error& err, std::string_view msg, const KeysAndValues& kv) const = 0;
};

struct Options {
  std::shared_ptr<const Logger> logger;  // nullptr: nothing is logged
  Parser parser;                         // five fields and descriptors unless told otherwise
  chrono::LocationPtr location;          // zone the entries are evaluated in; nullptr: local
  ClockPtr clock;                        // nullptr: the system clock
};

struct Entry {
  EntryID id;
  SchedulePtr schedule;
};

class Cron {
 public:
  explicit Cron(Options options = {});
  ~Cron();  // stops the loop; runs in progress finish on their own
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  std::expected<EntryID, errors::Error> AddFunc(std::string_view spec, std::function<void()> body);
  EntryID Schedule(SchedulePtr schedule, std::function<void()> body);
  std::vector<Entry> Entries() const;
  void Start();
  // Stops the loop (no new runs); the context ends when every run has finished.
  context::Context Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread loop_;
};

}  // namespace platform::cron
