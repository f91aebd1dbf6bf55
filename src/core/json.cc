#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.h"

namespace core::json {
namespace {

constexpr std::size_t kChunk = 16384;

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Reader::Reader(std::string_view text) : buf_(text) {}

Reader::Reader(Source source) : source_(std::move(source)) {}

bool Reader::fill() {
  if (!source_) return false;
  storage_.resize(kChunk);
  std::size_t n = source_(storage_.data(), kChunk);
  if (n == 0) {
    source_ = nullptr;
    return false;
  }
  buf_ = std::string_view(storage_.data(), n);
  pos_ = 0;
  return true;
}

int Reader::peek_byte() {
  if (pos_ >= buf_.size() && !fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_]);
}

int Reader::next_byte() {
  int c = peek_byte();
  if (c < 0) return c;
  ++pos_;
  if (c == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  return c;
}

void Reader::skip_ws() {
  while (is_ws(peek_byte())) next_byte();
}

Error Reader::error(std::string message) const {
  message += " at line " + std::to_string(line_) + " column " + std::to_string(column_);
  return invalid_data(std::move(message));
}

Result<Kind> Reader::peek() {
  skip_ws();
  int c = peek_byte();
  switch (c) {
    case -1: return error("EOF while parsing a value");
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      next_byte();
      return error("expected value");
  }
}

Status Reader::expect_literal(std::string_view rest) {
  for (char want : rest) {
    int c = next_byte();
    if (c < 0) return error("EOF while parsing a value");
    if (c != static_cast<unsigned char>(want)) return error("expected ident");
  }
  return {};
}

Status Reader::read_null() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::Null) return type_error("unit");
  next_byte();
  return expect_literal("ull");
}

Result<bool> Reader::read_bool() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::Bool) return type_error("a boolean");
  if (next_byte() == 't') {
    QM_TRY(expect_literal("rue"));
    return true;
  }
  QM_TRY(expect_literal("alse"));
  return false;
}

Status Reader::read_digits(std::string& text, bool& any) {
  any = false;
  for (int c = peek_byte(); c >= '0' && c <= '9'; c = peek_byte()) {
    text.push_back(static_cast<char>(next_byte()));
    any = true;
  }
  return {};
}

Result<Number> Reader::read_number() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::Number) return type_error("a number");
  Number n;
  if (peek_byte() == '-') {
    n.negative = true;
    n.text.push_back(static_cast<char>(next_byte()));
  }
  int c = peek_byte();
  if (c == '0') {
    n.text.push_back(static_cast<char>(next_byte()));
    int d = peek_byte();
    if (d >= '0' && d <= '9') return error("invalid number");
  } else if (c >= '1' && c <= '9') {
    bool any;
    QM_TRY(read_digits(n.text, any));
  } else {
    if (c >= 0) next_byte();
    return error("invalid number");
  }
  if (peek_byte() == '.') {
    n.is_float = true;
    n.text.push_back(static_cast<char>(next_byte()));
    bool any;
    QM_TRY(read_digits(n.text, any));
    if (!any) return error("invalid number");
  }
  c = peek_byte();
  if (c == 'e' || c == 'E') {
    n.is_float = true;
    n.text.push_back(static_cast<char>(next_byte()));
    c = peek_byte();
    if (c == '+' || c == '-') n.text.push_back(static_cast<char>(next_byte()));
    bool any;
    QM_TRY(read_digits(n.text, any));
    if (!any) return error("invalid number");
  }
  if (!n.is_float) {
    std::string_view digits(n.text);
    if (n.negative) digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.magnitude);
    n.fits_u64 = ec == std::errc() && p == digits.data() + digits.size();
  }
  return n;
}

Result<std::string> Reader::read_string() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::String) return type_error("a string");
  next_byte();
  return read_string_body();
}

Result<std::string> Reader::read_string_body() {
  std::string out;
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = next_byte();
      if (c < 0) return error("EOF while parsing a string");
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("invalid escape");
    }
    return v;
  };
  for (;;) {
    int c = next_byte();
    if (c < 0) return error("EOF while parsing a string");
    if (c == '"') return out;
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      int e = next_byte();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return hi.error();
          std::uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (next_byte() != '\\' || next_byte() != 'u') return error("unexpected end of hex escape");
            auto lo = hex4();
            if (!lo) return lo.error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        case -1: return error("EOF while parsing a string");
        default: return error("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A multi-byte UTF-8 sequence: check the lead byte, the continuation bytes, overlong forms,
    // surrogates and the upper limit.
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = static_cast<std::uint32_t>(c & 0x1F); }
    else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = static_cast<std::uint32_t>(c & 0x0F); }
    else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = static_cast<std::uint32_t>(c & 0x07); }
    else return error("invalid unicode code point");
    out.push_back(static_cast<char>(c));
    for (int i = 0; i < extra; ++i) {
      int d = next_byte();
      if (d < 0 || (d & 0xC0) != 0x80) return error("invalid unicode code point");
      cp = (cp << 6) | static_cast<std::uint32_t>(d & 0x3F);
      out.push_back(static_cast<char>(d));
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return error("invalid unicode code point");
  }
}

Status Reader::begin_object() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::Object) return type_error("a map");
  next_byte();
  open_.push_back('{');
  first_.push_back(true);
  return {};
}

Result<bool> Reader::next_item(char close) {
  skip_ws();
  int c = peek_byte();
  if (c == close) {
    next_byte();
    open_.pop_back();
    first_.pop_back();
    return false;
  }
  const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
  if (!first_.back()) {
    if (c != ',') {
      if (c < 0) return error(eof);
      next_byte();
      return error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    next_byte();
    skip_ws();
    if (peek_byte() == close) {
      next_byte();
      return error("trailing comma");
    }
  }
  first_.back() = false;
  return true;
}

Result<bool> Reader::next_key(std::string& key) {
  auto more = next_item('}');
  if (!more || !*more) return more;
  int c = peek_byte();
  if (c != '"') {
    if (c < 0) return error("EOF while parsing an object");
    next_byte();
    return error("key must be a string");
  }
  next_byte();
  auto k = read_string_body();
  if (!k) return k.error();
  key = std::move(*k);
  skip_ws();
  c = next_byte();
  if (c != ':') return error(c < 0 ? "EOF while parsing an object" : "expected `:`");
  return true;
}

Status Reader::begin_array() {
  auto k = peek();
  if (!k) return k.error();
  if (*k != Kind::Array) return type_error("a sequence");
  next_byte();
  open_.push_back('[');
  first_.push_back(true);
  return {};
}

Result<bool> Reader::next_element() { return next_item(']'); }

Status Reader::skip_value() {
  // The containers opened by this call; everything below `base` belongs to the caller.
  const std::size_t base = open_.size();
  for (;;) {
    // Read one value or open a container.
    auto k = peek();
    if (!k) return k.error();
    switch (*k) {
      case Kind::Null: QM_TRY(read_null()); break;
      case Kind::Bool: QM_TRY(read_bool()); break;
      case Kind::Number: QM_TRY(read_number()); break;
      case Kind::String: QM_TRY(read_string()); break;
      case Kind::Array: QM_TRY(begin_array()); break;
      case Kind::Object: QM_TRY(begin_object()); break;
    }
    // Move to the next value, closing finished containers.
    for (;;) {
      if (open_.size() == base) return {};
      if (open_.back() == '[') {
        auto more = next_element();
        if (!more) return more.error();
        if (*more) break;
      } else {
        std::string key;
        auto more = next_key(key);
        if (!more) return more.error();
        if (*more) break;
      }
    }
  }
}

Status Reader::finish() {
  skip_ws();
  if (peek_byte() >= 0) {
    next_byte();
    return error("trailing characters");
  }
  return {};
}

std::string Reader::describe(const Number& n) {
  return std::string(n.is_float ? "floating point `" : "integer `") + n.text + "`";
}

Error Reader::type_error(std::string_view expected) {
  std::string found;
  auto k = peek();
  if (!k) return k.error();
  switch (*k) {
    case Kind::Null: {
      auto s = read_null();
      if (!s) return s.error();
      found = "null";
      break;
    }
    case Kind::Bool: {
      // Read the literal by hand: read_bool would call back here for other kinds.
      bool t = next_byte() == 't';
      auto s = expect_literal(t ? "rue" : "alse");
      if (!s) return s.error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = read_number();
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case Kind::String: {
      next_byte();
      auto s = read_string_body();
      if (!s) return s.error();
      found = "string \"" + *s + "\"";
      break;
    }
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------------------------

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) {
    out_.push_back('\n');
    out_.append(has_items_.size() * 2, ' ');
  }
}

void Writer::close(char c) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) {
    out_.push_back('\n');
    out_.append(has_items_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}
void Writer::end_object() { close('}'); }
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  write_escaped(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  write_escaped(out_, s);
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::integer(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::number_text(std::string_view text) {
  before_value();
  out_ += text;
}

void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(p - buf));
  out_ += text;
  // Keep floats recognisable as floats.
  if (text.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

}  // namespace core::json
