// The tracing interface the database executor reports to. Only a tracer that
// does nothing exists; a real back end can be put behind Tracer later.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace zarntrace {

// The three option types have no members; they only give StartSpan, End and RecordError a typed
// list parameter.
struct SpanStartOption {};
struct SpanEndOption {};
struct EventOption {};

// A Span is one unit of work handed out by Tracer::StartSpan, on which an error or a status can be
// recorded before End is called.
class Span {
 public:
  virtual ~Span() = default;
  virtual void End(const std::vector<SpanEndOption>& options = {}) = 0;
  virtual std::string GetSpanID() const = 0;
  virtual std::string GetTraceID() const = 0;
  virtual void RecordError(const platform::errors::Error& err, const std::vector<EventOption>& options = {}) = 0;
  virtual void SetStatus(int code, const std::string& description) = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Returns the context to hand to nested work, paired with the new span; a tracer may return ctx
  // unchanged, as noopTracer does.
  virtual std::pair<platform::context::Context, std::shared_ptr<Span>> StartSpan(
      const platform::context::Context& ctx, const std::string& name,
      const std::vector<SpanStartOption>& options = {}) = 0;
  virtual platform::errors::Error Stop(const platform::context::Context& ctx) = 0;
};

// Every method ignores its arguments, and both identifiers come back as empty strings.
class noopSpan : public Span {
 public:
  void End(const std::vector<SpanEndOption>&) override {}
  std::string GetSpanID() const override { return ""; }
  std::string GetTraceID() const override { return ""; }
  void RecordError(const platform::errors::Error&, const std::vector<EventOption>&) override {}
  void SetStatus(int, const std::string&) override {}
};

class noopTracer : public Tracer {
 public:
  std::pair<platform::context::Context, std::shared_ptr<Span>> StartSpan(const platform::context::Context& ctx,
                                                                         const std::string&,
                                                                         const std::vector<SpanStartOption>&) override {
    // One span is made on the first call and shared by every caller until exit; it holds no state,
    // so callers cannot observe one another through it.
    static const auto span = std::make_shared<noopSpan>();
    return {ctx, span};
  }
  // There is nothing to flush, so Stop always returns an empty Error.
  platform::errors::Error Stop(const platform::context::Context&) override { return {}; }
};

// Each call makes a new noopTracer, but all of them hand out the single shared span.
inline std::shared_ptr<Tracer> NewNoopTracer() { return std::make_shared<noopTracer>(); }

}  // namespace zarntrace
