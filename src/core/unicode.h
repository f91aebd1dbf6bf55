// Unicode helpers over UTF-8 text: character classes (from ICU), trimming, counting and cutting at
// character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);
inline constexpr char32_t kReplacementChar = 0xFFFD;
// Decodes the character at `pos` (< s.size()) and moves `pos` past it. A byte that does not start
// a complete sequence gives U+FFFD and moves one byte on; nothing past the end is ever read.
char32_t next_char(std::string_view s, std::size_t& pos);
// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string lossy_utf8(std::string_view bytes);

bool is_white_space(char32_t c);  // the White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl, No

// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s);
// Number of characters (scalar values).
std::size_t char_count(std::string_view s);
// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view s);
// The text (ill-formed sequences as U+FFFD) cut to at most `max_units` UTF-16 code units, as a
// buffer of that many units reads it: a character that needs two units where one is left
// contributes its lone first unit, which is not valid UTF-16 and so becomes U+FFFD.
std::string cut_utf16_units(std::string_view bytes, std::size_t max_units);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// The first `max_chars` characters.
std::string_view cut_chars(std::string_view s, std::size_t max_chars);

// Every character replaced by its full Unicode lower-case mapping (language-neutral, with the
// final-sigma rule). Text that is not valid UTF-8 is returned unchanged.
std::string unicode_lower(std::string_view s);
// Every character replaced by its full Unicode upper-case mapping (language-neutral: ß becomes SS).
// Text that is not valid UTF-8 is returned unchanged.
std::string unicode_upper(std::string_view s);

// ASCII letters A-Z folded to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// ASCII letters a-z raised to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Text a peer chose, made safe for a log line: every control character (C0, DEL and C1) replaced
// by "?". Invalid UTF-8 bytes count as control characters.
std::string peer_text(std::string_view text);

// A file name from UTF-8 text, and a file name as UTF-8 text. On Linux a name is its bytes; on
// Windows the library would read and write narrow names in the machine's code page instead.
std::filesystem::path utf8_path(std::string_view utf8);
std::string path_utf8(const std::filesystem::path& path);

}  // namespace core
