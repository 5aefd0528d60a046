// Structured JSON logging.
//
// Every record is one JSON object on one line: "time" (local, RFC 3339 with
// the fraction's trailing zeros dropped), "level", optionally "source", "msg",
// then the attributes given with With and those of the call, in order.
//
//   zarnlogger::Log log = zarnlogger::New();
//   log.Info("sync ok", {"profile", name, "took", elapsed});
//   auto child = log.With({"component", "scheduler"}).WithGroup("job");
//   log.Close();
//
// A key without a value is written under "!BADKEY"; errors are written as
// their message, durations as nanoseconds, points in time like "time".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "sdk/zarnlogger/value.hpp"

namespace zarnlogger {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string LevelText(Level l);

// A byte sink. A record reaches it in one Write call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual platform::errors::Error Write(std::string_view data) = 0;
};

// Something that Close releases.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual platform::errors::Error Close() = 0;
};

std::shared_ptr<Writer> Stdout();

// Writes each record to every member in turn; the first failure stops the record.
class FanOutWriter : public Writer {
 public:
  explicit FanOutWriter(std::vector<std::shared_ptr<Writer>> writers);
  platform::errors::Error Write(std::string_view data) override;
  const std::vector<std::shared_ptr<Writer>>& Members() const { return writers_; }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// The JSON record handler: threshold, output and the attributes and groups
// bound by With and WithGroup. Derived handlers share the output and its lock.
class Handler {
 public:
  struct Output {
    std::mutex mu;
    std::shared_ptr<Writer> writer;
  };
  Handler(std::shared_ptr<Output> out, Level level, bool add_source)
      : out_(std::move(out)), level_(level), add_source_(add_source) {}

  bool Enabled(const platform::context::Context& ctx, Level level) const;
  platform::errors::Error Handle(const platform::context::Context& ctx, Level level, std::string_view msg,
                                 const std::vector<Attr>& attrs, const std::source_location& loc) const;
  std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const;

 private:
  std::shared_ptr<Output> out_;
  Level level_;
  bool add_source_;
  // Attributes of With, encoded once: the record's own members first, then
  // one frame per group opened by WithGroup and filled by a later With.
  struct Frame {
    std::string group;
    std::string members;  // "k":v,... (no braces)
  };
  std::vector<Frame> frames_{Frame{}};
  std::vector<std::string> pending_;  // groups named but with nothing in them yet
};

class Log;

// What every component receives.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, const Args& args = {},
                     std::source_location loc = std::source_location::current()) const = 0;
  virtual void Error(std::string_view msg, const Args& args = {},
                     std::source_location loc = std::source_location::current()) const = 0;
  virtual void Info(std::string_view msg, const Args& args = {},
                    std::source_location loc = std::source_location::current()) const = 0;
  virtual void Warn(std::string_view msg, const Args& args = {},
                    std::source_location loc = std::source_location::current()) const = 0;
  virtual Log With(const Args& args) const = 0;
  virtual Log WithGroup(std::string_view name) const = 0;
};

struct config {
  Level level = Level::Info;
  std::vector<std::shared_ptr<Writer>> writers;
  std::vector<std::shared_ptr<Closer>> closers;
  bool addSource = false;
};
using Option = std::function<void(config&)>;

Option WithLevel(Level level);
// Replaces the writers (standard output by default).
Option WithWriters(std::vector<std::shared_ptr<Writer>> writers);
// Adds a writer after the ones configured so far.
Option WithWriter(std::shared_ptr<Writer> writer);
Option WithCloser(std::shared_ptr<Closer> closer);
Option WithSource(bool on);

class Log final : public Logger {
 public:
  using Logger::Debug;
  void Debug(std::string_view msg, const Args& args = {},
             std::source_location loc = std::source_location::current()) const override;
  void Error(std::string_view msg, const Args& args = {},
             std::source_location loc = std::source_location::current()) const override;
  void Info(std::string_view msg, const Args& args = {},
            std::source_location loc = std::source_location::current()) const override;
  void Warn(std::string_view msg, const Args& args = {},
            std::source_location loc = std::source_location::current()) const override;
  Log With(const Args& args) const override;
  Log WithGroup(std::string_view name) const override;

  void DebugContext(const platform::context::Context& ctx, std::string_view msg, const Args& args = {},
                    std::source_location loc = std::source_location::current()) const;
  void InfoContext(const platform::context::Context& ctx, std::string_view msg, const Args& args = {},
                   std::source_location loc = std::source_location::current()) const;
  void WarnContext(const platform::context::Context& ctx, std::string_view msg, const Args& args = {},
                   std::source_location loc = std::source_location::current()) const;
  void ErrorContext(const platform::context::Context& ctx, std::string_view msg, const Args& args = {},
                    std::source_location loc = std::source_location::current()) const;
  void LogAt(const platform::context::Context& ctx, Level level, std::string_view msg, const Args& args = {},
             std::source_location loc = std::source_location::current()) const;
  void LogAttrs(const platform::context::Context& ctx, Level level, std::string_view msg,
                const std::vector<Attr>& attrs, std::source_location loc = std::source_location::current()) const;
  bool Enabled(const platform::context::Context& ctx, Level level) const;
  std::shared_ptr<const Handler> GetHandler() const { return handler_; }

  // Releases the closers in order, each once; returns the first error.
  platform::errors::Error Close() const;

 private:
  friend Log New(std::vector<Option> options);
  struct Closers {
    std::mutex mu;
    std::vector<std::shared_ptr<Closer>> list;
  };
  Log(std::shared_ptr<const Handler> h, std::shared_ptr<Closers> c) : handler_(std::move(h)), closers_(std::move(c)) {}

  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<Closers> closers_;  // nullptr for loggers made by With and WithGroup
};

Log New(std::vector<Option> options = {});

// Pairs an alternating list into attributes ("!BADKEY" for a value without a text key).
std::vector<Attr> ArgsToAttrs(const Args& args);

// A logger whose records go nowhere, for components given none.
std::shared_ptr<const Logger> Discard();

}  // namespace zarnlogger
