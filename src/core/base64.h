// Base64 of RFC 4648: the standard alphabet with '=' padding, and the URL-safe alphabet without.
// Decoding is strict: only canonical text decodes (no white space or stray characters, padding
// exactly as the encoder writes it, no set bits after the last whole byte).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace core
