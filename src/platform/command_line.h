// Windows command lines: the one text in which a service's program and its arguments are
// registered, and the argument rules the console programs follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line as CommandLineToArgvW does: the program name runs to the next blank, or
// between double quotes without escapes; each later argument follows the backslash rules (2n
// backslashes before a quote give n and the quote delimits, 2n+1 give n and a literal quote).
std::vector<std::string> split_command_line(std::string_view line);

// One argument written so that split_command_line gives it back: as it is when it holds no blank,
// tab or quote and is not empty, else in double quotes with the backslash rules.
std::string quote_argument(std::string_view arg);

}  // namespace platform
