#include "core/utf8.h"

#include <cstdint>

namespace core {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;        // overlong
      if (b == 0xED) hi = 0x9F;        // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;        // overlong
      if (b == 0xF4) hi = 0x8F;        // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t chars = 0;
  std::size_t end = 0;  // byte length of the prefix kept so far
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool boundary =
        i == text.size() || (static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80;
    if (!boundary) continue;
    if (i > max_bytes) break;
    end = i;
    if (i == text.size() || chars == max_chars) break;
    ++chars;
  }
  return text.substr(0, end);
}

}  // namespace core
