// Test helper: a whole text matched by an ECMAScript regular expression (std::regex), the same on
// every system. GoogleTest's own MatchesRegex takes POSIX expressions on Linux but only a small
// subset on Windows, without brackets or groups.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace test_support {

MATCHER_P(MatchesStdRegex, pattern, "matches the regular expression " + testing::PrintToString(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace test_support
