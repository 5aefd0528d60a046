// Hot paths: a log record, UUID generation, RFC 3339 text, JSON escaping and
// the dotenv value rules.
#include <benchmark/benchmark.h>

#include "platform/chrono/time.hpp"
#include "platform/json/json.hpp"
#include "sdk/zarnconfig/config.hpp"
#include "sdk/zarnlogger/logger.hpp"
#include "sdk/zarntypes/uuid.hpp"

namespace {

class NullWriter : public zarnlogger::Writer {
 public:
  platform::errors::Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

void BM_LogRecordFourAttributes(benchmark::State& state) {
  auto log = zarnlogger::New({zarnlogger::WithWriters({std::make_shared<NullWriter>()})});
  auto err = platform::errors::New("zarnretry.Do: retry exhausted after 3 attempts: HTTP 500: upstream");
  for (auto _ : state) {
    log.Warn("sync failed", {"profile", "team-a", "error", err, "attempt", 3, "took", std::chrono::milliseconds(1500)});
  }
}
BENCHMARK(BM_LogRecordFourAttributes);

void BM_LogRecordBoundAndGrouped(benchmark::State& state) {
  auto base = zarnlogger::New({zarnlogger::WithWriters({std::make_shared<NullWriter>()})});
  auto log = base.With({"request_id", "0190f3a2-7c1e-7d4b-9a55-3b8e2f1c6d70"}).WithGroup("http");
  for (auto _ : state) log.Info("request", {"method", "GET", "path", "/api/profiles", "status", 200});
}
BENCHMARK(BM_LogRecordBoundAndGrouped);

void BM_LogRecordBelowLevel(benchmark::State& state) {
  auto log = zarnlogger::New({zarnlogger::WithWriters({std::make_shared<NullWriter>()})});
  for (auto _ : state) log.Debug("dropped", {"profile", "team-a"});
}
BENCHMARK(BM_LogRecordBelowLevel);

void BM_NewUUID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zarntypes::NewUUID());
}
BENCHMARK(BM_NewUUID)->ThreadRange(1, 2);

void BM_FormatRFC3339Local(benchmark::State& state) {
  auto now = platform::chrono::Time::Now();
  for (auto _ : state) benchmark::DoNotOptimize(platform::chrono::FormatRFC3339(now, true));
}
BENCHMARK(BM_FormatRFC3339Local);

void BM_JsonEscape(benchmark::State& state) {
  std::string text = "account <acme> & \"friends\" spent 42.5 USD this month\n";
  for (auto _ : state) {
    std::string out;
    platform::json::AppendString(out, text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JsonEscape);

void BM_DotenvValue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zarnconfig::parseEnvValue("  \"p@ss\\tword\"  "));
}
BENCHMARK(BM_DotenvValue);

}  // namespace
