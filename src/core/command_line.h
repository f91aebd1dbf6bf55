// Reading options of a command line the way every mode of the program reads them: the first
// occurrence of an option counts and its value is the argument right after it; flags match a
// whole argument; numbers are unsigned decimal with an optional leading "+".
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core {

// The value after the first occurrence of the option; none when it is absent or the last argument.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);

// True when an argument is exactly the flag.
bool has_flag(const std::vector<std::string>& args, std::string_view name);

// An optional "+", then digits only, within T's range; none for anything else (empty, a sign
// alone, another character, too large).
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace core
