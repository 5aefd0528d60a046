/*
 * Checks Writer and the two append helpers against exact expected text: comma placement and key
 * order across nested containers, escapes for <, >, &, quotes and control bytes, U+FFFD for a bad
 * byte, and number forms. Each double is also parsed back with nlohmann::json.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace platform::json {
namespace {

TEST(Json, WriterKeepsKeyOrderAndEscapes) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.String("<a> & \"b\"\n\x01");
  w.Key("a");
  w.BeginArray();
  w.Int(-3);
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("m");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Str(), R"({"z":"\u003ca\u003e \u0026 \"b\"\n\u0001","a":[-3,true,null],"m":{}})");
}

TEST(Json, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  AppendString(out, "ok\xff\xc3\xa9");
  EXPECT_EQ(out, "\"ok\\ufffd\xc3\xa9\"");
}

TEST(Json, DoublesUseShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {25, "25"},
               {0.1, "0.1"},
               {150.5, "150.5"},
               {1e21, "1e+21"},
               {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},
               {0.000001, "0.000001"},
               {-2.5e-10, "-2.5e-10"},
               {33.333333333333336, "33.333333333333336"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
    // Reparsing confirms that the shortest form still reads back as exactly the same double.
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.v);
  }
}

}  // namespace
}  // namespace platform::json
