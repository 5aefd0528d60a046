/*
 * Tests the reflection layer against two sample structs whose Describe functions list their
 * fields, with optional tag text, in a fixed order. The first test checks how Tag::Lookup parses
 * key:"value" tags. The second builds a Value over a live Outer, checks each field's kind, type
 * name and export flag, and then writes through that Value to confirm the changes reach the
 * original object.
 */
#include "platform/reflect/reflect.hpp"

#include <gtest/gtest.h>

namespace sample {

struct Inner {
  int16_t Small = 0;
};
inline auto Describe(const Inner*) {
  // Only Small is listed, so Field(0) on an Inner value refers to Small.
  return platform::reflect::Record<Inner>("sample.Inner", {platform::reflect::F("Small", &Inner::Small)});
}

struct Outer {
  uint64_t Port = 0;
  std::string hidden;
  std::optional<int> Maybe;
  std::vector<std::string> List;
  std::map<std::string, int> Dict;
  std::shared_ptr<Inner> Ref;
  std::chrono::nanoseconds Wait{0};
  Inner Nested;
};
inline auto Describe(const Outer*) {
  namespace r = platform::reflect;
  // Field order here fixes the indexes the test uses, such as Field(5) for Ref; Port alone carries
  // a tag.
  return r::Record<Outer>(
      "sample.Outer",
      {r::F("Port", &Outer::Port, R"(env:"PORT" json:"port,omitempty")"), r::F("hidden", &Outer::hidden),
       r::F("Maybe", &Outer::Maybe), r::F("List", &Outer::List), r::F("Dict", &Outer::Dict), r::F("Ref", &Outer::Ref),
       r::F("Wait", &Outer::Wait), r::F("Nested", &Outer::Nested)});
}

}  // namespace sample

namespace platform::reflect {
namespace {

TEST(Tag, LookupBehavesLikeStructTags) {
  // Covers an empty value, a value with spaces and commas, and escaped quotes inside a value.
  Tag t(R"(env:"API_URL" json:"" validate:"required,oneof=a b" q:"say \"hi\"")");
  EXPECT_EQ(t.Lookup("env"), "API_URL");
  EXPECT_EQ(t.Lookup("json"), "");
  EXPECT_EQ(t.Lookup("validate"), "required,oneof=a b");
  EXPECT_EQ(t.Lookup("q"), "say \"hi\"");
  EXPECT_EQ(t.Lookup("yaml"), std::nullopt);
  // An unquoted value stops the parse, so even a present key yields nullopt.
  EXPECT_EQ(Tag("env:API_URL").Lookup("env"), std::nullopt);
}

TEST(Reflect, DescribesFieldsAndGivesTypedAccess) {
  sample::Outer o;
  Value v = ValueOf(o);
  const TypeInfo* t = v.Type();
  ASSERT_EQ(t->kind, Kind::Struct);
  ASSERT_EQ(t->fields.size(), 8u);
  struct Want {
    const char* name;
    Kind kind;
    const char* type;
    bool exported;
  } want[] = {{"Port", Kind::Uint64, "uint64", true},          {"hidden", Kind::String, "string", false},
              {"Maybe", Kind::Pointer, "*int32", true},        {"List", Kind::List, "[]string", true},
              {"Dict", Kind::Map, "map[string]int32", true},   {"Ref", Kind::Pointer, "*sample.Inner", true},
              {"Wait", Kind::Duration, "time.Duration", true}, {"Nested", Kind::Struct, "sample.Inner", true}};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t->fields[i].name, want[i].name);
    EXPECT_EQ(t->fields[i].type->kind, want[i].kind);
    EXPECT_EQ(t->fields[i].type->name, want[i].type);
    EXPECT_EQ(t->fields[i].exported, want[i].exported);
  }
  EXPECT_EQ(t->fields[0].tag.Get("env"), "PORT");

  // Setters on fields of ValueOf(o) change o itself.
  v.Field(0).SetUint(8080);
  EXPECT_EQ(o.Port, 8080u);
  Value maybe = v.Field(2);
  EXPECT_TRUE(maybe.IsNil());
  // Maybe starts empty; MakeElem creates the int before the value is set.
  maybe.MakeElem().SetInt(-5);
  EXPECT_EQ(o.Maybe, -5);
  v.Field(3).Append().SetString("a");
  EXPECT_EQ(o.List, std::vector<std::string>{"a"});
  Value ref = v.Field(5);
  // MakeElem allocates a new Inner behind the shared_ptr, and Field(0) is its Small.
  ref.MakeElem().Field(0).SetInt(7);
  ASSERT_TRUE(o.Ref);
  EXPECT_EQ(o.Ref->Small, 7);
  // A duration takes SetInt as a nanosecond count: 1500 gives count() 1500.
  v.Field(6).SetInt(1500);
  EXPECT_EQ(o.Wait.count(), 1500);
  // assign takes the raw field address and a std::any holding exactly the field's C++ type.
  EXPECT_TRUE(v.Field(4).Type()->assign(&o.Dict, std::any(std::map<std::string, int>{{"k", 1}})));
  EXPECT_EQ(o.Dict.at("k"), 1);
  // A std::any of another type is refused, and the call returns false.
  EXPECT_FALSE(v.Field(0).Assign(std::any(std::string("x"))));
}

}  // namespace
}  // namespace platform::reflect
