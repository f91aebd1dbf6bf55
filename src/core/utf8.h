// UTF-8 checks and cuts on byte strings.
#pragma once

#include <cstddef>
#include <string_view>

namespace core {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut-off sequence at the end.
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of valid UTF-8 text that holds at most `max_chars` code points and at most
// `max_bytes` bytes; it always ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars, std::size_t max_bytes);

}  // namespace core
