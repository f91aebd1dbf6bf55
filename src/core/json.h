// Strict JSON: a pull reader and a writer shared by every record of the system (settings, datagrams,
// server requests and replies, state files).
//
// The reader accepts RFC 8259 with these rules: whitespace is SP, TAB, LF and CR only; an empty
// input, a byte-order mark or anything after the value fails; strings must be valid UTF-8 with
// surrogate escapes only as correct pairs and no raw control characters; integers and floats are
// told apart (a number with a fraction or an exponent is never an integer). Errors end with
// " at line L column C", the place where reading stopped.
//
// Values of unknown keys are skipped iteratively with a heap stack, so deep nesting cannot
// overflow the C++ stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as written: either an integer (sign + magnitude) or a float (fraction or exponent).
struct Number {
  bool is_float = false;
  bool negative = false;
  bool fits_u64 = true;       // integer magnitude fits in 64 bits
  std::uint64_t magnitude = 0;
  std::string text;           // the number as written, for messages
};

class Reader {
 public:
  // Pulls up to n bytes into buf; returns 0 at the end of the input.
  using Source = std::function<std::size_t(char* buf, std::size_t n)>;

  // Reads from memory; `text` must outlive the reader.
  explicit Reader(std::string_view text);
  // Reads from a stream as it arrives (an HTTP body, a file).
  explicit Reader(Source source);

  // Skips whitespace and tells what the next value is. Fails at the end of input or on a byte
  // that cannot start a value.
  Result<Kind> peek();
  Status read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();

  // Objects: begin_object, then next_key until it gives false (the closing brace was read); after
  // each key the caller reads or skips exactly one value.
  Status begin_object();
  Result<bool> next_key(std::string& key);
  // Arrays: begin_array, then next_element until it gives false; after each true one value.
  Status begin_array();
  Result<bool> next_element();

  // Reads and drops any one well-formed value.
  Status skip_value();
  // Succeeds when only whitespace is left.
  Status finish();

  // An InvalidData error with the current position appended.
  Error error(std::string message) const;
  // "invalid type: <what was found>, expected <expected>", consuming the offending value.
  Error type_error(std::string_view expected);
  // Describes the value at hand the way messages do: "null", "boolean `true`", "integer `7`",
  // "floating point `7.0`", "string \"7\"", "sequence", "map".
  static std::string describe(const Number& n);

 private:
  // Moves to the next member or element of the innermost container; false at its closing bracket.
  Result<bool> next_item(char close);
  int peek_byte();  // -1 at the end
  int next_byte();
  bool fill();
  void skip_ws();
  Status expect_literal(std::string_view rest);
  Result<std::string> read_string_body();
  Status read_digits(std::string& text, bool& any);

  std::string_view buf_;
  std::size_t pos_ = 0;
  Source source_;
  std::string storage_;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
  // After each value in an array/object: whether a separator or the closing bracket is expected.
  std::vector<char> open_;   // '{' or '[' per open container
  std::vector<bool> first_;  // no element read yet in the container
};

// Writes JSON text. Compact: no whitespace outside strings. Pretty: a line break and two spaces per
// level before each member, ": " after keys, "[]"/"{}" for empty containers, no final line break.
// Strings escape '"', '\\', \b \t \n \f \r and other characters below U+0020 as \u00xx (lower-case);
// everything else, '/' and non-ASCII included, is written as its UTF-8 bytes.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  // A number as a reader gave it (Number::text), written as it is.
  void number_text(std::string_view text);
  // A key and its value in one call.
  void member(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void member(std::string_view k, std::uint64_t v) {
    key(k);
    unsigned_integer(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char c);

  bool pretty_;
  std::string out_;
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal.
void write_escaped(std::string& out, std::string_view s);

}  // namespace core::json
