#include "core/json_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using core::json::parse;
using core::json::to_json;

struct Owner {
  std::uint32_t id = 0;
  std::string name;
  bool operator==(const Owner&) const = default;
};

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::int32_t delta = 0;
  std::uint64_t big = 0;
  std::optional<bool> up;
  std::vector<std::string> tags;
  std::optional<std::array<std::int64_t, 2>> pos;
  char32_t letter = U'\0';
  std::map<std::string, std::uint32_t> colors;
  Owner owner;
  std::string note;
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct core::json::Record<Owner> {
  static constexpr std::string_view name = "Owner";
  static constexpr auto fields = std::tuple{required("id", &Owner::id), required("name", &Owner::name)};
};

template <>
struct core::json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      required("name", &Sample::name),        field("count", &Sample::count),
      field("delta", &Sample::delta),         field("big", &Sample::big),
      field("up", &Sample::up, Omit::IfNone), field("tags", &Sample::tags, Omit::IfEmpty),
      field("pos", &Sample::pos),             field("letter", &Sample::letter),
      field("colors", &Sample::colors),       field("owner", &Sample::owner),
      field("note", &Sample::note, Omit::IfEmpty)};
};

namespace {

struct Case {
  const char* text;
  const char* error;  // nullptr: reads; else a prefix of the expected message
};

TEST(StrictJson, ReadingRules) {
  const Case cases[] = {
      {R"({"name":"a"})", nullptr},
      {R"( {"name":"a"} )" "\r\n\t", nullptr},
      {R"(["a"])", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value"},
      {"\f{\"name\":\"a\"}", "expected value"},
      {R"({"name":"a"} x)", "trailing characters"},
      {R"({"name":"a"}{})", "trailing characters"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":"a","x":1,"x":[1,{"y":null}]})", nullptr},
      {R"({"name":"a","x":bare})", "expected value"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"Name":"a"})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":4294967295})", nullptr},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `1e2`, expected u32"},
      {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"name":"a","count":01})", "invalid number"},
      {R"({"name":"a","count":+1})", "expected value"},
      {R"({"name":"a","delta":-2147483648})", nullptr},
      {R"({"name":"a","delta":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"a","big":18446744073709551615})", nullptr},
      {R"({"name":"a","big":18446744073709551616})", "invalid value"},
      {R"({"name":"a","up":null})", nullptr},
      {R"({"name":"a","up":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","pos":[1]})", "invalid length 1"},
      {R"({"name":"a","pos":[1,2,3]})", "invalid length 3"},
      {R"({"name":"a","pos":[-9223372036854775808,9223372036854775807]})", nullptr},
      {R"({"name":"a","letter":""})", "invalid value: string \"\", expected a character"},
      {R"({"name":"a","letter":"ab"})", "invalid value"},
      {R"({"name":"a","letter":"\u0000"})", nullptr},
      {R"({"name":"a","owner":null})", "invalid type: null, expected struct Owner"},
      {R"({"name":"a","owner":[1]})", "invalid length 1, expected struct Owner with 2 elements"},
      {R"({"name":"a","owner":[1,"b",2]})", "invalid length 3, expected fewer elements"},
      {R"({"name":"\ud83d\ude00"})", nullptr},
      {R"({"name":"\ud83d"})", "unexpected end of hex escape"},
      {R"({"name":"\ude00"})", "lone trailing surrogate"},
      {R"({"name":"\ud83d\u0041"})", "lone leading surrogate"},
      {"{\"name\":\"a\tb\"}", "control character"},
      {"{\"name\":\"\xC0\xAF\"}", "invalid unicode"},
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode"},
      {"{\"name\":\"\xF4\x90\x80\x80\"}", "invalid unicode"},
      {"{\"name\":\"\xE2\x82\"}", "invalid unicode"},
      {R"({"name":"a",})", "trailing comma"},
      {R"({"name":"a" "x":1})", "expected `,` or `}`"},
      {R"({"name" "a"})", "expected `:`"},
      {R"({"name":"a","tags":["x",]})", "trailing comma"},
      {R"([])", "invalid length 0, expected struct Sample with 11 elements"},
      {R"(["a",1,2,3,null,[],null,"z",{},[0,""],"",1])", "invalid length 12, expected fewer elements"},
      {"\"a\"", "invalid type: string \"a\", expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse<Sample>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message, ::testing::StartsWith(c.error));
      EXPECT_EQ(r.error().kind, core::ErrorKind::InvalidData);
    }
  }
}

TEST(StrictJson, ErrorCarriesLineAndColumn) {
  auto r = parse<Sample>("{\n  \"name\": \"a\",\n  \"count\": -1\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u32 at line 3 column 13");
}

TEST(StrictJson, AbsentFieldsKeepTheStartingRecord) {
  Sample defaults;
  defaults.count = 9;
  defaults.note = "kept";
  auto r = parse<Sample>(R"(["x", 3])", defaults);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->note, "kept");

  auto m = parse<Sample>(R"({"name":"x","colors":{"k":1,"k":2}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->colors.at("k"), 2u);
}

TEST(StrictJson, DeepNestingInUnknownKeysIsSkippedWithoutRecursion) {
  std::string deep = R"({"name":"a","junk":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(parse<Sample>(deep).ok());
  std::string broken = R"({"name":"a","junk":)" + std::string(200000, '[') + "}";
  EXPECT_FALSE(parse<Sample>(broken).ok());
}

TEST(StrictJson, StreamingSourceGivesTheSameResult) {
  std::string text = R"({"name":"stream","tags":["a","b"],"owner":{"id":7,"name":"o"},"x":[1,2,{"y":"z"}]})";
  for (std::size_t chunk : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    std::size_t pos = 0;
    core::json::Reader reader([&](char* buf, std::size_t n) {
      std::size_t k = std::min({n, chunk, text.size() - pos});
      std::copy_n(text.data() + pos, k, buf);
      pos += k;
      return k;
    });
    auto r = parse<Sample>(reader);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->owner, (Owner{7, "o"}));
    EXPECT_EQ(r->tags.size(), 2u);
  }
}

TEST(StrictJson, CompactWriterOmitsAndEscapes) {
  Sample s;
  s.name = "q\"\t\x01\xED\x95\x9C/\x7F";
  s.pos = std::array<std::int64_t, 2>{-5, 6};
  EXPECT_EQ(to_json(s),
            "{\"name\":\"q\\\"\\t\\u0001\xED\x95\x9C/\x7F\",\"count\":0,\"delta\":0,\"big\":0,"
            "\"pos\":[-5,6],\"letter\":\"\\u0000\",\"colors\":{},\"owner\":{\"id\":0,\"name\":\"\"}}");
  s.up = true;
  s.tags = {"t"};
  s.note = "n";
  auto text = to_json(s);
  EXPECT_NE(text.find("\"up\":true,\"tags\":[\"t\"]"), std::string::npos);
  auto back = parse<Sample>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(StrictJson, PrettyWriterLayout) {
  Sample s;
  s.name = "a";
  s.tags = {"x", "y"};
  s.colors = {{"k", 1}};
  EXPECT_EQ(to_json(s, true),
            "{\n"
            "  \"name\": \"a\",\n"
            "  \"count\": 0,\n"
            "  \"delta\": 0,\n"
            "  \"big\": 0,\n"
            "  \"tags\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"pos\": null,\n"
            "  \"letter\": \"\\u0000\",\n"
            "  \"colors\": {\n"
            "    \"k\": 1\n"
            "  },\n"
            "  \"owner\": {\n"
            "    \"id\": 0,\n"
            "    \"name\": \"\"\n"
            "  }\n"
            "}");
}

}  // namespace
