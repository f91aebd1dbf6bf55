#include "core/windows_command_line.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

struct Case {
  std::string line;
  std::vector<std::string> args;
};

const Case kCases[] = {
    {"", {}},
    {"prog", {"prog"}},
    {"\"C:\\Program Files\\q.exe\" a", {"C:\\Program Files\\q.exe", "a"}},
    {"\"C:\\a b\\q.exe\"x y", {"C:\\a b\\q.exe", "x", "y"}},
    {"prog  a\t b  ", {"prog", "a", "b"}},
    {"prog \"a b\" c", {"prog", "a b", "c"}},
    {"prog a\\\"b", {"prog", "a\"b"}},
    {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
    {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
    {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},
    {"prog \"a\"\"b\" c", {"prog", "a\"b c"}},
    {"prog \"a\"\"\"b c\"", {"prog", "a\"b c"}},
    {"prog \"\" x", {"prog", "", "x"}},
    {"prog \"unclosed arg", {"prog", "unclosed arg"}},
    {"prog C:\\path\\", {"prog", "C:\\path\\"}},
};

TEST(WindowsCommandLine, ArgumentsAsTheSystemParsesThem) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> got;
    for (const auto& a : core::split_windows_command_line(std::string_view(c.line))) got.push_back(a.text);
    EXPECT_EQ(got, c.args);
#ifdef _WIN32
    if (c.line.empty()) continue;  // the system names the running program then
    const std::wstring wide(c.line.begin(), c.line.end());
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> system;
    for (int i = 0; i < count; ++i) system.emplace_back(argv[i], argv[i] + std::wcslen(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(system, c.args) << "the system's parser reads the line otherwise";
#endif
  }
}

// A wiped argument leaves nothing of its text, however it was quoted, and nothing of another
// argument that holds the same letters.
TEST(WindowsCommandLine, WipeTakesTheArgumentsOwnCharacters) {
  const struct {
    std::string line;
    std::size_t index;
    std::string wiped;
  } cases[] = {
      {"q --provision s lab key lab", 4, "q --provision s lab xxx lab"},
      {"q --provision s lab key\tlab", 4, "q --provision s lab xxx\tlab"},
      {"q --provision s lab \"k e y\" --per-computer", 4, "q --provision s lab xxxxxxx --per-computer"},
      {"q --provision s lab k\\\"e\"y z\" w", 4, "q --provision s lab xxxxxxxxx w"},
      {"\"C:\\a b\\q.exe\" x", 0, "xxxxxxxxxxxxxx x"},
      {"q a", 5, "q a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    core::wipe_windows_argument(line.data(), line.size(), c.index);
    EXPECT_EQ(line, c.wiped);
    EXPECT_EQ(core::split_windows_command_line(std::string_view(line)).size(),
              core::split_windows_command_line(std::string_view(c.line)).size());
  }
}

}  // namespace
