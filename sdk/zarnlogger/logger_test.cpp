/*
 * Tests the zarnlogger record format, the encoding of each attribute kind, binding with With and
 * WithGroup, Close, fan-out, source output and concurrent use. Each test builds a logger with New
 * around a CaptureWriter and then checks either the raw lines or the parsed records.
 */
#include "sdk/zarnlogger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sdk/zarnlogger/capture.hpp"

namespace zarnlogger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Returns the keys in the order they appear in the record, because ordered_json keeps insertion
// order; the tests use this to check field order, not only field presence.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The threshold is the default Info, so Debug calls made through this fixture produce no record.
struct Fixture {
  std::shared_ptr<CaptureWriter> sink = std::make_shared<CaptureWriter>();
  Log log = New({WithWriters({sink})});
};

// Debug falls below the Info threshold, which leaves three records. The first has exactly time,
// level and msg, since no source or attributes were asked for.
TEST(Logger, RecordShapeAndLevels) {
  Fixture f;
  f.log.Debug("hidden");
  f.log.Info("starting app");
  f.log.Warn("w");
  f.log.Error("e");
  auto recs = f.sink->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_THAT(Keys(recs[0]), ElementsAre("time", "level", "msg"));
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["msg"], "starting app");
  EXPECT_EQ(recs[1]["level"], "WARN");
  EXPECT_EQ(recs[2]["level"], "ERROR");
  EXPECT_EQ(f.sink->Lines()[0].back(), '\n');
  // Local time, RFC 3339, fraction without trailing zeros, Z or +hh:mm.
  EXPECT_THAT(recs[0]["time"].get<std::string>(),
              ::testing::MatchesRegex(
                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
}

TEST(Logger, AttributeValueForms) {
  Fixture f;
  // The time has a +03:00 offset and a .500 fraction. It is written back with the same offset and
  // the fraction trimmed to .5.
  auto when = *platform::chrono::ParseRFC3339("2025-03-01T10:15:30.500+03:00");
  // The trailing "dangling" has no partner, so it is written as a value under "!BADKEY".
  f.log.Info("m", {"s", "x<y", "i", -3, "u", 7u, "f", 2.5, "b", true, "error",
                   platform::errors::Wrap("outer", platform::errors::New("inner")), "d", 1500ms, "t", when, "raw",
                   RawJSON{"[1,2]"}, "dangling"});
  EXPECT_EQ(f.sink->Lines()[0].substr(f.sink->Lines()[0].find("\"msg\"")),
            R"("msg":"m","s":"x\u003cy","i":-3,"u":7,"f":2.5,"b":true,"error":"outer: inner",)"
            R"("d":1500000000,"t":"2025-03-01T10:15:30.5+03:00","raw":[1,2],"!BADKEY":"dangling"})"
            "\n");
  // 1 is not a text key, so it goes under "!BADKEY". That leaves "v" without a key, and it is also
  // written under "!BADKEY".
  f.log.Info("m", {1, "v"});
  EXPECT_THAT(f.sink->Lines()[1], ::testing::EndsWith(R"("msg":"m","!BADKEY":1,"!BADKEY":"v"})"
                                                      "\n"));
}

TEST(Logger, WithAndGroups) {
  Fixture f;
  // "a" is encoded at top level. "g" is only pending until something is added inside it.
  Log child = f.log.With({"a", 1}).WithGroup("g");
  child.Info("m", {"b", 2});
  // With no attributes in "g", the group is left out entirely rather than written as an empty
  // object.
  child.Info("empty group left out");
  // A With after WithGroup fills the pending group, so "c" lands inside "g".
  child.With({"c", 3}).Info("m2");
  f.log.Info("parent unchanged");
  auto lines = f.sink->Lines();
  auto tail = [](const std::string& l) { return l.substr(l.find("\"msg\"")); };
  EXPECT_EQ(tail(lines[0]), "\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2}}\n");
  EXPECT_EQ(tail(lines[1]), "\"msg\":\"empty group left out\",\"a\":1}\n");
  EXPECT_EQ(tail(lines[2]), "\"msg\":\"m2\",\"a\":1,\"g\":{\"c\":3}}\n");
  EXPECT_EQ(tail(lines[3]), "\"msg\":\"parent unchanged\"}\n");
}

struct CountingCloser : Closer {
  int calls = 0;
  platform::errors::Error result;
  platform::errors::Error Close() override {
    ++calls;
    return result;
  }
};

TEST(Logger, CloseReleasesEachCloserOnceAndReportsTheFirstError) {
  auto a = std::make_shared<CountingCloser>();
  auto b = std::make_shared<CountingCloser>();
  a->result = platform::errors::New("a failed");
  Log log = New({WithWriters({std::make_shared<CaptureWriter>()}), WithCloser(a), WithCloser(b)});
  // A logger derived by With holds no closers, so its Close returns no error and calls nothing.
  EXPECT_FALSE(log.With({"k", 1}).Close());
  EXPECT_EQ(a->calls, 0);
  // The first error is returned, but b is still closed after a fails.
  EXPECT_EQ(log.Close().Message(), "a failed");
  EXPECT_EQ(b->calls, 1);
  // A second Close releases nothing again, so a stays at one call.
  EXPECT_FALSE(log.Close());
  EXPECT_EQ(a->calls, 1);
}

TEST(Logger, FanOutReachesEveryWriterInOrder) {
  auto first = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  auto third = std::make_shared<CaptureWriter>();
  auto nested = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<Writer>>{second, third});
  // The nested fan-out is flattened: first, second and third count as three members, not two.
  EXPECT_EQ(FanOutWriter({first, nested}).Members().size(), 3u);
  Log log = New({WithWriters({first, nested})});
  log.Info("one");
  EXPECT_EQ(first->Lines().size(), 1u);
  EXPECT_EQ(second->Lines(), first->Lines());
  EXPECT_EQ(third->Lines(), first->Lines());
}

TEST(Logger, SourceAndDebugLevel) {
  auto sink = std::make_shared<CaptureWriter>();
  Log log = New({WithWriters({sink}), WithLevel(Level::Debug), WithSource(true)});
  log.Debug("d");
  auto r = sink->Records().at(0);
  // "source" sits between level and msg. Its file comes from the call site, because
  // source_location is a default argument.
  EXPECT_THAT(Keys(r), ElementsAre("time", "level", "source", "msg"));
  EXPECT_EQ(r["level"], "DEBUG");
  EXPECT_THAT(r["source"]["file"].get<std::string>(), ::testing::EndsWith("logger_test.cpp"));
}

// Four threads each write 200 long records, 800 in all. Any interleaving of bytes would break JSON
// parsing or lose a record.
TEST(Logger, ConcurrentRecordsNeverInterleave) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Log l = f.log.With({"thread", t});
      for (int i = 0; i < 200; ++i) l.Info("tick", {"i", i, "pad", std::string(100, 'x')});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.sink->Records().size(), 800u);  // every line parses
}

}  // namespace
}  // namespace zarnlogger
