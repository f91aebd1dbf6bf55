#include "core/json_record.h"

#include <cerrno>
#include <cstdlib>

#include "core/unicode.h"

namespace core::json {

Status Value<double>::read(Reader& r, double& out) {
  auto n = r.read_number();
  if (!n) return n.error();
  out = std::strtod(n->text.c_str(), nullptr);
  return {};
}

Status Value<char32_t>::read(Reader& r, char32_t& out) {
  auto s = r.read_string();
  if (!s) return s.error();
  const std::string& t = *s;
  // The reader has validated the UTF-8; count the characters by their lead bytes.
  std::size_t chars = 0;
  for (char c : t) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars != 1) return r.error("invalid value: string \"" + t + "\", expected a character");
  std::size_t pos = 0;
  out = next_char(t, pos);
  return {};
}

void Value<char32_t>::write(Writer& w, char32_t v) {
  std::string s;
  append_utf8(s, v);
  w.string(s);
}

}  // namespace core::json
