// A JSON value held in memory, for documents whose shape is only partly known (the replies of the
// cloud services, which the callers read loosely: "the text at error.message when that is a text").
// Read with the strict reader of core/json.h; written compactly with the members of every object in
// ascending byte order, which is how cloud request bodies are sent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace core::json {

class Node {
 public:
  struct Member;

  Node();  // null
  // Out of line: Member is complete only below this class.
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  static Node boolean(bool b);
  static Node string(std::string s);
  static Node integer(std::int64_t v);
  static Node number(Number n);
  static Node array(std::vector<Node> items = {});
  static Node object();
  // An object of string members, as the token relay's body.
  static Node object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }

  // The value when the node is of that kind; nullptr (or nothing) otherwise.
  const std::string* as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }
  const Number* as_number() const { return kind_ == Kind::Number ? &number_ : nullptr; }
  const bool* as_bool() const { return kind_ == Kind::Bool ? &bool_ : nullptr; }
  const std::vector<Node>* as_array() const { return kind_ == Kind::Array ? &items_ : nullptr; }
  // The members of an object, in ascending key order.
  const std::vector<Member>* as_object() const;

  // The member of that key; nullptr when this is not an object or has no such member.
  const Node* get(std::string_view key) const;
  // get() along a path of keys: at({"error", "message"}).
  const Node* at(std::initializer_list<std::string_view> keys) const;
  // The text at the path when that is a text, else nullptr.
  const std::string* text_at(std::initializer_list<std::string_view> keys) const;

  // Sets a member (replacing one of the same key); the node becomes an object if it was null.
  Node& set(std::string key, Node value);
  // Appends an element; the node becomes an array if it was null.
  void push(Node value);

  // Compact JSON text: no whitespace, object members in ascending byte order of their keys.
  std::string compact() const;
  void write(Writer& w) const;

  bool operator==(const Node& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  Number number_;
  std::string text_;
  std::vector<Node> items_;
  std::vector<Member> members_;  // sorted by key, keys unique
};

struct Node::Member {
  std::string key;
  Node value;
  bool operator==(const Member&) const = default;
};

// Objects and arrays deeper than this are refused on reading, so that no input can exhaust the stack.
inline constexpr std::size_t kMaxNodeDepth = 128;

// Reads one value from the reader (a key given twice in one object fails with "duplicate field `k`").
Result<Node> read_node(Reader& reader);
// The whole text as one JSON value; anything after it fails.
Result<Node> parse_node(std::string_view text);

}  // namespace core::json
