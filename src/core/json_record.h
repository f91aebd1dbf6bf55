// Records declared once as a field table and read or written by the strict JSON rules.
//
// A record type T gets a specialisation of Record<T>:
//
//   template <> struct core::json::Record<AuthResponse> {
//     static constexpr std::string_view name = "AuthResponse";
//     static constexpr auto fields = std::tuple{
//         required("session_id", &AuthResponse::session_id),
//         field("user_name", &AuthResponse::user_name, Omit::IfEmpty)};
//   };
//
// Reading accepts the object form (keys in any order; unknown keys skipped; a known key twice is
// "duplicate field `k`"; a required key absent is "missing field `k`") and the positional array form
// (element i is field i; a short array leaves the remaining optional fields at their starting value
// and fails on a required one with "invalid length N, expected struct T with K elements"; a longer
// array fails). Absent optional fields keep the value of the record the caller starts from, so
// defaults are whatever that record holds.
//
// Value types: std::string, bool, std::uint32_t, std::int32_t, std::uint64_t, std::int64_t,
// char32_t (a string of exactly one character), std::optional<V> (null or absent gives none),
// std::vector<V>, std::array<V, N> (exactly N elements), std::map<std::string, V> (a repeated key
// keeps the later value), and other records.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace core::json {

template <typename T>
struct Record;  // specialised per record type

template <typename T>
concept IsRecord = requires { Record<T>::fields; Record<T>::name; };

// When a field is left out on writing.
enum class Omit { Never, IfEmpty, IfNone };

template <typename R, typename V>
struct Field {
  std::string_view key;
  V R::*member;
  bool required;
  Omit omit;
};

template <typename R, typename V>
constexpr Field<R, V> field(std::string_view key, V R::*member, Omit omit = Omit::Never) {
  return {key, member, false, omit};
}
template <typename R, typename V>
constexpr Field<R, V> required(std::string_view key, V R::*member) {
  return {key, member, true, Omit::Never};
}

// ---- values ----------------------------------------------------------------------------------

template <typename V>
struct Value;  // read/write of one value type

template <typename V>
Status read_value(Reader& r, V& out) {
  return Value<V>::read(r, out);
}
template <typename V>
void write_value(Writer& w, const V& v) {
  Value<V>::write(w, v);
}

template <>
struct Value<std::string> {
  static Status read(Reader& r, std::string& out) {
    auto s = r.read_string();
    if (!s) return s.error();
    out = std::move(*s);
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Value<bool> {
  static Status read(Reader& r, bool& out) {
    auto b = r.read_bool();
    if (!b) return b.error();
    out = *b;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// Integers: a float is a type error, an integer outside the type's range a value error.
template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct IntegerValue {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else return "integer";
  }
  static Status read(Reader& r, I& out) {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k != Kind::Number) return r.type_error(type_name());
    auto n = r.read_number();
    if (!n) return n.error();
    if (n->is_float) return r.error("invalid type: " + Reader::describe(*n) + ", expected " + std::string(type_name()));
    bool in_range;
    if (n->negative) {
      using S = std::make_signed_t<I>;
      constexpr std::uint64_t max_neg = static_cast<std::uint64_t>(-(std::numeric_limits<S>::min() + 1)) + 1;
      in_range = std::is_signed_v<I> && n->fits_u64 && (n->magnitude <= max_neg || n->magnitude == 0);
      if (in_range) out = static_cast<I>(n->magnitude == 0 ? 0 : -static_cast<std::int64_t>(n->magnitude - 1) - 1);
    } else {
      in_range = n->fits_u64 && n->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
      if (in_range) out = static_cast<I>(n->magnitude);
    }
    if (!in_range) return r.error("invalid value: " + Reader::describe(*n) + ", expected " + std::string(type_name()));
    return {};
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.integer(v);
    else w.unsigned_integer(v);
  }
};
template <> struct Value<std::uint8_t> : IntegerValue<std::uint8_t> {};
template <> struct Value<std::uint16_t> : IntegerValue<std::uint16_t> {};
template <> struct Value<std::uint32_t> : IntegerValue<std::uint32_t> {};
template <> struct Value<std::int32_t> : IntegerValue<std::int32_t> {};
template <> struct Value<std::uint64_t> : IntegerValue<std::uint64_t> {};
template <> struct Value<std::int64_t> : IntegerValue<std::int64_t> {};

template <>
struct Value<double> {
  static Status read(Reader& r, double& out);
  static void write(Writer& w, double v) { w.number(v); }
};

// One Unicode character, stored as a string holding exactly that character.
template <>
struct Value<char32_t> {
  static Status read(Reader& r, char32_t& out);
  static void write(Writer& w, char32_t v);
};

// Reads an array element by element: f(index) reads element `index`. More than `max` elements fail
// with "invalid length", or with "trailing characters" when `too_long_is_trailing` is set.
template <typename F>
Status read_elements(Reader& r, std::size_t max, F&& f, bool too_long_is_trailing = false) {
  QM_TRY(r.begin_array());
  for (std::size_t n = 0;; ++n) {
    auto more = r.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    if (n == max) {
      if (too_long_is_trailing) return r.error("trailing characters");
      return r.error("invalid length " + std::to_string(max + 1) + ", expected fewer elements in array");
    }
    QM_TRY(f(n));
  }
}

template <typename V>
struct Value<std::optional<V>> {
  static Status read(Reader& r, std::optional<V>& out) {
    auto k = r.peek();
    if (!k) return k.error();
    if (*k == Kind::Null) {
      out.reset();
      return r.read_null();
    }
    V v{};
    QM_TRY(read_value(r, v));
    out = std::move(v);
    return {};
  }
  static void write(Writer& w, const std::optional<V>& v) {
    if (v) write_value(w, *v);
    else w.null();
  }
};

template <typename V>
struct Value<std::vector<V>> {
  static Status read(Reader& r, std::vector<V>& out) {
    out.clear();
    return read_elements(r, std::numeric_limits<std::size_t>::max(), [&](std::size_t) {
      return read_value(r, out.emplace_back());
    });
  }
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <typename V, std::size_t N>
struct Value<std::array<V, N>> {
  static Status read(Reader& r, std::array<V, N>& out) {
    std::size_t n = 0;
    QM_TRY(read_elements(r, N, [&](std::size_t i) {
      n = i + 1;
      return read_value(r, out[i]);
    }));
    if (n != N) return r.error("invalid length " + std::to_string(n) + ", expected an array of length " + std::to_string(N));
    return {};
  }
  static void write(Writer& w, const std::array<V, N>& v) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  }
};

template <typename V>
struct Value<std::map<std::string, V>> {
  static Status read(Reader& r, std::map<std::string, V>& out) {
    out.clear();
    QM_TRY(r.begin_object());
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return more.error();
      if (!*more) return {};
      V v{};
      QM_TRY(read_value(r, v));
      out.insert_or_assign(key, std::move(v));
    }
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  }
};

// ---- records ---------------------------------------------------------------------------------

namespace detail {

template <typename V>
bool is_empty_value(const V& v) {
  if constexpr (requires { v.empty(); }) return v.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

template <typename R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

inline std::string struct_expectation(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// Calls f(field, index) for field number i.
template <typename R, typename F, std::size_t... I>
Status visit_field(std::size_t i, F&& f, std::index_sequence<I...>) {
  Status result;
  ((I == i ? (void)(result = f(std::get<I>(Record<R>::fields), I)) : (void)0), ...);
  return result;
}

// A record declares `static constexpr bool long_array_is_trailing = true` when an array form with
// more elements than fields reads as "trailing characters" (the release documents' rule).
template <typename R>
constexpr bool long_array_is_trailing() {
  if constexpr (requires { Record<R>::long_array_is_trailing; }) return Record<R>::long_array_is_trailing;
  else return false;
}

template <typename R>
int find_field(std::string_view key) {
  int found = -1;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((f.key == key && found < 0 ? (void)(found = static_cast<int>(i)) : (void)0, ++i), ...); },
             Record<R>::fields);
  return found;
}

}  // namespace detail

template <IsRecord R>
struct Value<R> {
  static constexpr std::size_t kCount = detail::field_count<R>;
  static_assert(kCount <= 64, "records hold at most 64 fields");

  // `present`, when given, receives which fields the text held.
  static Status read(Reader& r, R& out, std::bitset<64>* present = nullptr) {
    auto k = r.peek();
    if (!k) return k.error();
    std::bitset<64> seen;
    Status s;
    if (*k == Kind::Object) s = read_object(r, out, seen);
    else if (*k == Kind::Array) s = read_array(r, out, seen);
    else return r.type_error("struct " + std::string(Record<R>::name));
    if (present) *present = seen;
    return s;
  }

  static Status read_object(Reader& r, R& out, std::bitset<64>& seen) {
    QM_TRY(r.begin_object());
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return more.error();
      if (!*more) break;
      int i = detail::find_field<R>(key);
      if (i < 0) {
        QM_TRY(r.skip_value());
        continue;
      }
      if (seen[static_cast<std::size_t>(i)]) return r.error("duplicate field `" + key + "`");
      seen[static_cast<std::size_t>(i)] = true;
      QM_TRY(detail::visit_field<R>(
          static_cast<std::size_t>(i), [&](const auto& f, std::size_t) { return read_value(r, out.*(f.member)); },
          std::make_index_sequence<kCount>{}));
    }
    Status missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((missing.ok() && f.required && !seen[i] ? (void)(missing = r.error("missing field `" + std::string(f.key) + "`"))
                                                   : (void)0,
            ++i),
           ...);
        },
        Record<R>::fields);
    return missing;
  }

  static Status read_array(Reader& r, R& out, std::bitset<64>& seen) {
    std::size_t n = 0;
    QM_TRY(read_elements(r, kCount, [&](std::size_t i) {
      n = i + 1;
      seen[i] = true;
      return detail::visit_field<R>(
          i, [&](const auto& f, std::size_t) { return read_value(r, out.*(f.member)); },
          std::make_index_sequence<kCount>{});
    }, detail::long_array_is_trailing<R>()));
    bool missing = false;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((missing = missing || (i >= n && f.required), ++i), ...); }, Record<R>::fields);
    if (missing)
      return r.error("invalid length " + std::to_string(n) + ", expected " +
                     detail::struct_expectation(Record<R>::name, kCount));
    return {};
  }

  static void write(Writer& w, const R& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& value = v.*(f.member);
             if (f.omit != Omit::Never && detail::is_empty_value(value)) return;
             w.key(f.key);
             write_value(w, value);
           }()),
           ...);
        },
        Record<R>::fields);
    w.end_object();
  }
};

// Reads a whole text as one value of type V, starting from `initial` (the defaults of absent
// fields). Fails on anything but whitespace after the value.
template <typename V>
Result<V> parse(Reader& r, V initial = V{}) {
  QM_TRY(read_value(r, initial));
  QM_TRY(r.finish());
  return initial;
}
template <typename V>
Result<V> parse(std::string_view text, V initial = V{}) {
  Reader r(text);
  return parse(r, std::move(initial));
}

// Reads a whole text as one record and tells which of its fields the text held.
template <IsRecord R>
Result<R> parse_record(std::string_view text, R initial, std::bitset<64>& present) {
  Reader r(text);
  QM_TRY(Value<R>::read(r, initial, &present));
  QM_TRY(r.finish());
  return initial;
}

// The compact text (requests, datagrams) or the pretty text (files) of a value.
template <typename V>
std::string to_json(const V& v, bool pretty = false) {
  Writer w(pretty);
  write_value(w, v);
  return w.take();
}

}  // namespace core::json
