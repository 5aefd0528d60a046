/*
 * Structured logger that writes one JSON object per line. Log is a handle over a shared Handler,
 * and With and WithGroup return new Logs over copied Handlers, so an existing logger never
 * changes. A Handler keeps pre-rendered attribute text in frames, one per group that received
 * attributes, and keeps groups named since the last With in pending_. Handle writes the fixed
 * fields, the frames as nested objects, then the call's attributes inside any pending groups.
 * Handlers copied from one New share an Output whose mutex serializes writes; Logs made by With
 * and WithGroup carry no closers.
 */
#include "sdk/zarnlogger/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/json/json.hpp"

namespace zarnlogger {

namespace json = platform::json;
using platform::errors::Error;

// Levels between the named ones show as offsets: -4 is "DEBUG", -2 "DEBUG+2", 0 "INFO", 6
// "WARN+2", 8 "ERROR" and 12 "ERROR+4". Values below -4 give negative offsets, so -6 is "DEBUG-2".
std::string LevelText(Level l) {
  auto text = [](const char* base, int delta) {
    std::string s = base;
    if (delta != 0) s += (delta > 0 ? "+" : "") + std::to_string(delta);
    return s;
  };
  int v = static_cast<int>(l);
  if (v < 0) return text("DEBUG", v + 4);
  if (v < 4) return text("INFO", v);
  if (v < 8) return text("WARN", v - 4);
  return text("ERROR", v - 8);
}

namespace {

class StdoutWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    // Loops because write may accept only part of the buffer. Interrupted calls are retried, and
    // any other failure is returned with the errno text.
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::errors::New(std::string("write /dev/stdout: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

class DiscardWriter : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

void WriteValue(json::Writer& w, const Value& v);

void WriteAttrs(json::Writer& w, const std::vector<Attr>& attrs);

// Writes "key":value. Empty groups vanish; an unnamed group is inlined.
void WriteAttr(json::Writer& w, const Attr& a) {
  // An empty group writes nothing, not even its key. An unnamed group's members go straight into
  // the enclosing object. A named, non-empty group falls through and WriteValue renders it as a
  // nested object.
  if (const auto* g = std::get_if<GroupValue>(&a.value.Get())) {
    if (g->attrs.empty()) return;
    if (a.key.empty()) {
      WriteAttrs(w, g->attrs);
      return;
    }
  }
  w.Key(a.key);
  WriteValue(w, a.value);
}

void WriteAttrs(json::Writer& w, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) WriteAttr(w, a);
}

void WriteValue(json::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, Error>) {
          // A null Error is written as JSON null, otherwise as its message.
          if (x) {
            w.String(x.Message());
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, platform::chrono::Duration>) {
          // Durations are written as the integer count of the duration type's own unit.
          w.Int(x.count());
        } else if constexpr (std::is_same_v<T, platform::chrono::Time>) {
          w.String(platform::chrono::FormatRFC3339(x, true));
        } else if constexpr (std::is_same_v<T, RawJSON>) {
          // RawJSON text is spliced in as-is, without checking.
          w.Raw(x.text);
        } else if constexpr (std::is_same_v<T, GroupValue>) {
          w.BeginObject();
          WriteAttrs(w, x.attrs);
          w.EndObject();
        }
      },
      v.Get());
}

}  // namespace

// Pairs each text value with the next value as key and value. A non-text value, or a trailing text
// with no partner, becomes its own "!BADKEY" attribute and the scan resumes at the next value. For
// ("a", 1, 2, "b") the result is a=1, !BADKEY=2 and !BADKEY="b".
std::vector<Attr> ArgsToAttrs(const Args& args) {
  std::vector<Attr> attrs;
  attrs.reserve(args.size() / 2 + 1);
  for (size_t i = 0; i < args.size();) {
    const std::string* key = args[i].Text();
    if (key && i + 1 < args.size()) {
      attrs.push_back({*key, args[i + 1]});
      i += 2;
    } else {
      attrs.push_back({"!BADKEY", args[i]});
      i += 1;
    }
  }
  return attrs;
}

// A nested fan-out contributes its writers instead of itself. Since every FanOutWriter flattens
// this way, writers_ never holds a FanOutWriter.
FanOutWriter::FanOutWriter(std::vector<std::shared_ptr<Writer>> writers) {
  for (auto& w : writers) {
    if (auto* fan = dynamic_cast<FanOutWriter*>(w.get())) {
      writers_.insert(writers_.end(), fan->writers_.begin(), fan->writers_.end());
    } else {
      writers_.push_back(std::move(w));
    }
  }
}

// Stops at the first failing writer, so writers after it do not receive the line.
Error FanOutWriter::Write(std::string_view data) {
  for (auto& w : writers_) {
    if (Error err = w->Write(data)) return err;
  }
  return {};
}

std::shared_ptr<Writer> Stdout() {
  // One process-wide stdout writer is shared by every logger that uses it.
  static const auto w = std::make_shared<StdoutWriter>();
  return w;
}

bool Handler::Enabled(const platform::context::Context&, Level level) const {
  // Levels compare as integers, so a record passes when its level is at or above the handler's
  // minimum.
  return static_cast<int>(level) >= static_cast<int>(level_);
}

Error Handler::Handle(const platform::context::Context&, Level level, std::string_view msg,
                      const std::vector<Attr>& attrs, const std::source_location& loc) const {
  json::Writer w;
  // Pre-sizes the buffer from a fixed estimate plus the root frame's text. front() needs at least
  // one frame to exist.
  w.Reserve(160 + frames_.front().members.size());
  w.BeginObject();
  w.Key("time");
  w.String(platform::chrono::FormatRFC3339(platform::chrono::Time::Now(), true));
  w.Key("level");
  w.String(LevelText(level));
  if (add_source_) {
    w.Key("source");
    w.BeginObject();
    w.Key("function");
    w.String(loc.function_name());
    w.Key("file");
    w.String(loc.file_name());
    w.Key("line");
    w.Int(loc.line());
    w.EndObject();
  }
  w.Key("msg");
  w.String(msg);
  // Frame 0 is written straight into the top object. Each later frame opens an object under its
  // group name, and these stay open until after the record's own attributes, so those attributes
  // land in the innermost group.
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (i > 0) {
      w.Key(frames_[i].group);
      w.BeginObject();
    }
    w.Members(frames_[i].members);
  }
  // Groups named since the last With appear only when the record has something for them.
  bool any = false;
  // Only empty groups are discounted. A group whose members are themselves all empty groups still
  // counts as content.
  for (const auto& a : attrs) {
    const auto* g = std::get_if<GroupValue>(&a.value.Get());
    if (!g || !g->attrs.empty()) any = true;
  }
  if (any) {
    for (const auto& name : pending_) {
      w.Key(name);
      w.BeginObject();
    }
    WriteAttrs(w, attrs);
    for (size_t i = 0; i < pending_.size(); ++i) w.EndObject();
  }
  // Closes the frame objects opened above; the next line closes the top object.
  for (size_t i = 1; i < frames_.size(); ++i) w.EndObject();
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  // The lock covers only the write. Formatting runs unlocked, and lines from handlers sharing this
  // Output never interleave.
  std::lock_guard lock(out_->mu);
  return out_->writer->Write(line);
}

std::shared_ptr<Handler> Handler::WithAttrs(const std::vector<Attr>& attrs) const {
  // The copy shares the original's Output.
  auto h = std::make_shared<Handler>(*this);
  // With no attributes, pending groups stay pending, so they can still be left out of records that
  // have nothing for them.
  if (attrs.empty()) return h;
  // Each pending group becomes a frame, and the new attributes go into the last, innermost one.
  // WithGroup("a"), WithGroup("b"), then With(x=1) gives frames root, a and b, with b holding
  // "x":1.
  for (auto& name : h->pending_) h->frames_.push_back(Frame{std::move(name), ""});
  h->pending_.clear();
  json::Writer w;
  w.BeginObject();
  WriteAttrs(w, attrs);
  w.EndObject();
  std::string_view inner = w.Str();
  // The attributes are rendered as a whole object and the outer braces stripped, leaving
  // comma-separated members to append to the frame's text.
  inner = inner.substr(1, inner.size() - 2);
  std::string& members = h->frames_.back().members;
  if (!inner.empty()) {
    if (!members.empty()) members.push_back(',');
    members.append(inner);
  }
  return h;
}

std::shared_ptr<Handler> Handler::WithGroup(std::string_view name) const {
  auto h = std::make_shared<Handler>(*this);
  // An empty group name is ignored, so later attributes stay at the current level.
  if (!name.empty()) h->pending_.emplace_back(name);
  return h;
}

Option WithLevel(Level level) {
  return [level](config& c) { c.level = level; };
}
Option WithWriters(std::vector<std::shared_ptr<Writer>> writers) {
  return [writers](config& c) { c.writers = writers; };
}
Option WithWriter(std::shared_ptr<Writer> writer) {
  return [writer](config& c) { c.writers.push_back(writer); };
}
Option WithCloser(std::shared_ptr<Closer> closer) {
  return [closer](config& c) { c.closers.push_back(closer); };
}
Option WithSource(bool on) {
  return [on](config& c) { c.addSource = on; };
}

Log New(std::vector<Option> options) {
  config cfg;
  // Stdout is the default. WithWriters replaces the list while WithWriter appends to it, so a
  // WithWriter placed before a WithWriters is lost.
  cfg.writers = {Stdout()};
  for (auto& opt : options) opt(cfg);
  auto out = std::make_shared<Handler::Output>();
  // A single writer is used directly; any other count, including zero, goes through a fan-out.
  if (cfg.writers.size() == 1) {
    out->writer = cfg.writers.front();
  } else {
    out->writer = std::make_shared<FanOutWriter>(cfg.writers);
  }
  auto closers = std::make_shared<Log::Closers>();
  closers->list = std::move(cfg.closers);
  return Log(std::make_shared<Handler>(out, cfg.level, cfg.addSource), closers);
}

void Log::LogAttrs(const platform::context::Context& ctx, Level level, std::string_view msg,
                   const std::vector<Attr>& attrs, std::source_location loc) const {
  // The level filter runs first, and Handle's write error is discarded.
  if (!handler_->Enabled(ctx, level)) return;
  (void)handler_->Handle(ctx, level, msg, attrs, loc);
}

void Log::LogAt(const platform::context::Context& ctx, Level level, std::string_view msg, const Args& args,
                std::source_location loc) const {
  if (!handler_->Enabled(ctx, level)) return;  // dropped before any formatting
  (void)handler_->Handle(ctx, level, msg, ArgsToAttrs(args), loc);
}

// One shared background context serves the methods that take none.
static const platform::context::Context& Bg() {
  static const platform::context::Context bg = platform::context::Background();
  return bg;
}

void Log::Debug(std::string_view msg, const Args& args, std::source_location loc) const {
  LogAt(Bg(), Level::Debug, msg, args, loc);
}
void Log::Info(std::string_view msg, const Args& args, std::source_location loc) const {
  LogAt(Bg(), Level::Info, msg, args, loc);
}
void Log::Warn(std::string_view msg, const Args& args, std::source_location loc) const {
  LogAt(Bg(), Level::Warn, msg, args, loc);
}
void Log::Error(std::string_view msg, const Args& args, std::source_location loc) const {
  LogAt(Bg(), Level::Error, msg, args, loc);
}
void Log::DebugContext(const platform::context::Context& ctx, std::string_view msg, const Args& args,
                       std::source_location loc) const {
  LogAt(ctx, Level::Debug, msg, args, loc);
}
void Log::InfoContext(const platform::context::Context& ctx, std::string_view msg, const Args& args,
                      std::source_location loc) const {
  LogAt(ctx, Level::Info, msg, args, loc);
}
void Log::WarnContext(const platform::context::Context& ctx, std::string_view msg, const Args& args,
                      std::source_location loc) const {
  LogAt(ctx, Level::Warn, msg, args, loc);
}
void Log::ErrorContext(const platform::context::Context& ctx, std::string_view msg, const Args& args,
                       std::source_location loc) const {
  LogAt(ctx, Level::Error, msg, args, loc);
}

bool Log::Enabled(const platform::context::Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

// The derived Log gets no closers, so Close on it does nothing.
Log Log::With(const Args& args) const { return Log(handler_->WithAttrs(ArgsToAttrs(args)), nullptr); }

Log Log::WithGroup(std::string_view name) const { return Log(handler_->WithGroup(name), nullptr); }

// Swapping the list out under the lock means each closer runs at most once, even if Close is
// called again or concurrently. Every closer runs, and the first error is the one returned.
Error Log::Close() const {
  if (!closers_) return {};
  std::vector<std::shared_ptr<Closer>> list;
  {
    std::lock_guard lock(closers_->mu);
    list.swap(closers_->list);
  }
  platform::errors::Error first;
  for (auto& c : list) {
    platform::errors::Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

std::shared_ptr<const Logger> Discard() {
  // The minimum level 1 << 20 filters records before any formatting, and anything above it reaches
  // a writer that drops it.
  static const auto discard = std::make_shared<const Log>(
      New({WithWriters({std::make_shared<DiscardWriter>()}), WithLevel(static_cast<Level>(1 << 20))}));
  return discard;
}

}  // namespace zarnlogger
