#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace {

using platform::quote_argument;
using platform::split_command_line;
using Args = std::vector<std::string>;

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {R"("C:\Program Files\Quillmere\quillmere.exe" --host-service)",
       {R"(C:\Program Files\Quillmere\quillmere.exe)", "--host-service"}},
      {R"(/opt/q/quillmere.exe   "x y"  z)", {"/opt/q/quillmere.exe", "x y", "z"}},
      {R"(p a\\\"b "c\\" d)", {"p", R"(a\"b)", R"(c\)", "d"}},
      {R"(p a\b\c "" "say ""hi""")", {"p", R"(a\b\c)", "", R"(say "hi")"}},
      {R"("unterminated name)", {"unterminated name"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.args);
  }
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  const Args args = {"plain", "name=Quillmere 직접 연결", "", R"(tail\)", R"(q"uo\"te)", R"(C:\dir with space\)"};
  std::string line = "prog";
  for (const auto& a : args) line += " " + quote_argument(a);
  Args expected = {"prog"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(split_command_line(line), expected);
  EXPECT_EQ(quote_argument("plain"), "plain");
}

}  // namespace
