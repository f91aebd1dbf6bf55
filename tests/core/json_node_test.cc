#include "core/json_node.h"

#include <gtest/gtest.h>

namespace core::json {
namespace {

TEST(JsonNode, ReadsLooselyByPath) {
  auto node = parse_node(R"({"error": {"code": 401, "message": "no"}, "files": [{"id": "a"}, 7], "n": null})");
  ASSERT_TRUE(node.ok()) << node.error().message;
  ASSERT_NE(node->text_at({"error", "message"}), nullptr);
  EXPECT_EQ(*node->text_at({"error", "message"}), "no");
  EXPECT_EQ(node->text_at({"error", "code"}), nullptr);  // not a text
  EXPECT_EQ(node->text_at({"error", "message", "deeper"}), nullptr);
  EXPECT_EQ(node->text_at({"missing"}), nullptr);
  ASSERT_NE(node->at({"error", "code"})->as_number(), nullptr);
  EXPECT_EQ(node->at({"error", "code"})->as_number()->magnitude, 401u);
  ASSERT_NE(node->get("files")->as_array(), nullptr);
  EXPECT_EQ(node->get("files")->as_array()->size(), 2u);
  EXPECT_TRUE(node->get("n")->is_null());
  EXPECT_EQ(Node().get("x"), nullptr);
}

TEST(JsonNode, RefusesWhatTheStrictReaderRefuses) {
  for (const char* bad : {"", "{\"a\": 1, \"a\": 2}", "[1,]", "{\"a\": 1} x", "\"\\ud800\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_node(bad).ok());
  }
  auto dup = parse_node("{\"a\": 1, \"a\": 2}");
  EXPECT_NE(dup.error().message.find("duplicate field `a`"), std::string::npos) << dup.error().message;

  // Deep nesting fails cleanly instead of exhausting the stack.
  std::string deep(kMaxNodeDepth + 1, '[');
  deep += std::string(kMaxNodeDepth + 1, ']');
  EXPECT_FALSE(parse_node(deep).ok());
  std::string fits(kMaxNodeDepth, '[');
  fits += std::string(kMaxNodeDepth, ']');
  EXPECT_TRUE(parse_node(fits).ok());
}

TEST(JsonNode, CompactTextHasKeysInAscendingByteOrder) {
  Node body = Node::object();
  body.set("parents", Node::array({Node::string("0AROOT")}));
  body.set("name", Node::string("새 폴더 \"x\""));
  body.set("mimeType", Node::string("application/vnd.google-apps.folder"));
  body.set("Name", Node::boolean(true));  // upper case sorts before lower case
  body.set("\xea\xb0\x80", Node::integer(-3));  // non-ASCII after every ASCII key
  body.set("a", Node::object({{"z", "1"}, {"b", "2"}}));
  body.set("name", Node::string("새 폴더"));  // replaces, keeps one member
  EXPECT_EQ(body.compact(),
            "{\"Name\":true,\"a\":{\"b\":\"2\",\"z\":\"1\"},\"mimeType\":\"application/vnd.google-apps.folder\","
            "\"name\":\"새 폴더\",\"parents\":[\"0AROOT\"],\"\xea\xb0\x80\":-3}");

  // A text read in any order is written sorted, and reads back equal.
  // Numbers keep the text they were read with, beyond what 64 bits or a double hold.
  auto read = parse_node(R"({"b": [true, null, 1.5, -0, 1e400, 18446744073709551616], "a": {}})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->compact(), R"({"a":{},"b":[true,null,1.5,-0,1e400,18446744073709551616]})");
  EXPECT_EQ(parse_node(read->compact()).value_or(Node()).compact(), read->compact());
}

}  // namespace
}  // namespace core::json
