#include "core/json_node.h"

#include <algorithm>

namespace core::json {
namespace {

Result<Node> read_at_depth(Reader& r, std::size_t depth) {
  auto kind = r.peek();
  if (!kind) return kind.error();
  // `depth` containers are open around this value.
  if ((*kind == Kind::Array || *kind == Kind::Object) && depth >= kMaxNodeDepth)
    return r.error("recursion limit exceeded");
  switch (*kind) {
    case Kind::Null: {
      QM_TRY(r.read_null());
      return Node();
    }
    case Kind::Bool: {
      auto b = r.read_bool();
      if (!b) return b.error();
      return Node::boolean(*b);
    }
    case Kind::Number: {
      auto n = r.read_number();
      if (!n) return n.error();
      return Node::number(std::move(*n));
    }
    case Kind::String: {
      auto s = r.read_string();
      if (!s) return s.error();
      return Node::string(std::move(*s));
    }
    case Kind::Array: {
      Node out = Node::array();
      QM_TRY(r.begin_array());
      for (;;) {
        auto more = r.next_element();
        if (!more) return more.error();
        if (!*more) return out;
        auto item = read_at_depth(r, depth + 1);
        if (!item) return item.error();
        out.push(std::move(*item));
      }
    }
    case Kind::Object: {
      Node out = Node::object();
      QM_TRY(r.begin_object());
      std::string key;
      for (;;) {
        auto more = r.next_key(key);
        if (!more) return more.error();
        if (!*more) return out;
        if (out.get(key) != nullptr) return r.error("duplicate field `" + key + "`");
        auto value = read_at_depth(r, depth + 1);
        if (!value) return value.error();
        out.set(key, std::move(*value));
      }
    }
  }
  return r.error("expected value");
}

bool same_number(const Number& a, const Number& b) {
  return a.is_float == b.is_float && a.negative == b.negative && a.fits_u64 == b.fits_u64 &&
         a.magnitude == b.magnitude && a.text == b.text;
}

}  // namespace

Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

Node Node::boolean(bool b) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = b;
  return n;
}

Node Node::string(std::string s) {
  Node n;
  n.kind_ = Kind::String;
  n.text_ = std::move(s);
  return n;
}

Node Node::integer(std::int64_t v) {
  Number number;
  number.negative = v < 0;
  number.magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  number.text = std::to_string(v);
  return Node::number(std::move(number));
}

Node Node::number(Number value) {
  Node n;
  n.kind_ = Kind::Number;
  n.number_ = std::move(value);
  return n;
}

Node Node::array(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::Array;
  n.items_ = std::move(items);
  return n;
}

Node Node::object() {
  Node n;
  n.kind_ = Kind::Object;
  return n;
}

Node Node::object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  Node n = object();
  for (const auto& [k, v] : members) n.set(std::string(k), string(std::string(v)));
  return n;
}

const std::vector<Node::Member>* Node::as_object() const { return kind_ == Kind::Object ? &members_ : nullptr; }

const Node* Node::get(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

const Node* Node::at(std::initializer_list<std::string_view> keys) const {
  const Node* n = this;
  for (std::string_view k : keys) {
    n = n->get(k);
    if (n == nullptr) return nullptr;
  }
  return n;
}

const std::string* Node::text_at(std::initializer_list<std::string_view> keys) const {
  const Node* n = at(keys);
  return n ? n->as_string() : nullptr;
}

Node& Node::set(std::string key, Node value) {
  if (kind_ == Kind::Null) kind_ = Kind::Object;
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, Member{std::move(key), std::move(value)});
  return it->value;
}

void Node::push(Node value) {
  if (kind_ == Kind::Null) kind_ = Kind::Array;
  items_.push_back(std::move(value));
}

void Node::write(Writer& w) const {
  switch (kind_) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Bool:
      w.boolean(bool_);
      return;
    case Kind::Number:
      // A number keeps the text it was read or made with: no precision or range is lost.
      if (!number_.text.empty()) w.number_text(number_.text);
      else if (number_.negative && number_.magnitude != 0) w.integer(-static_cast<std::int64_t>(number_.magnitude - 1) - 1);
      else w.unsigned_integer(number_.magnitude);
      return;
    case Kind::String:
      w.string(text_);
      return;
    case Kind::Array:
      w.begin_array();
      for (const Node& item : items_) item.write(w);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const Member& m : members_) {
        w.key(m.key);
        m.value.write(w);
      }
      w.end_object();
      return;
  }
}

std::string Node::compact() const {
  Writer w(false);
  write(w);
  return w.take();
}

bool Node::operator==(const Node& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == other.bool_;
    case Kind::Number: return same_number(number_, other.number_);
    case Kind::String: return text_ == other.text_;
    case Kind::Array: return items_ == other.items_;
    case Kind::Object: return members_ == other.members_;
  }
  return false;
}

Result<Node> read_node(Reader& reader) { return read_at_depth(reader, 0); }

Result<Node> parse_node(std::string_view text) {
  Reader r(text);
  auto node = read_node(r);
  if (!node) return node.error();
  QM_TRY(r.finish());
  return node;
}

}  // namespace core::json
