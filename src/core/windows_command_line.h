// A Windows command line cut into arguments the way the system's parser (CommandLineToArgvW) cuts
// it, each with the place it takes in the line. Finding an argument again by its parsed text does
// not work for one that needed quotes or escapes (a"b stands in the line as a\"b), and can hit
// the same letters in another argument; its place does neither.
//
// Header-only and free of the system's headers: quillmere.com, which links nothing of the
// program's, wipes its own line with it, and the rules are tested on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

template <typename Char>
struct RawArgument {
  std::basic_string<Char> text;  // as the parser gives it
  std::size_t begin = 0;         // its characters in the line, quotes and escapes included
  std::size_t end = 0;
};

// The program (the first argument) ends at the first blank, or, when the line starts with a quote,
// at the next quote, with no escapes. Every other argument ends at a blank outside quotes; 2n
// backslashes before a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n
// backslashes and a literal quote; inside quotes two quotes give a literal quote and end the
// quoting; other backslashes are literal. An empty line gives no arguments.
template <typename Char>
std::vector<RawArgument<Char>> split_windows_command_line(std::basic_string_view<Char> line) {
  const auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
  std::vector<RawArgument<Char>> out;
  const std::size_t n = line.size();
  if (n == 0) return out;
  std::size_t i = 0;
  RawArgument<Char> program;
  if (line[0] == Char('"')) {
    for (i = 1; i < n && line[i] != Char('"'); ++i) {}
    program.text = std::basic_string<Char>(line.substr(1, i - 1));
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) ++i;
    program.text = std::basic_string<Char>(line.substr(0, i));
  }
  program.end = i;
  out.push_back(std::move(program));
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    RawArgument<Char> arg;
    arg.begin = i;
    std::size_t backslashes = 0;
    int quotes = 0;  // odd while inside quotes
    while (i < n && !(blank(line[i]) && quotes == 0)) {
      const Char c = line[i];
      if (c == Char('\\')) {
        arg.text.push_back(c);
        ++backslashes;
        ++i;
      } else if (c == Char('"')) {
        if (backslashes % 2 == 0) {
          arg.text.resize(arg.text.size() - backslashes / 2);
          ++quotes;
        } else {
          arg.text.resize(arg.text.size() - backslashes / 2 - 1);
          arg.text.push_back(c);
        }
        backslashes = 0;
        for (++i; i < n && line[i] == Char('"'); ++i) {
          if (++quotes == 3) {
            arg.text.push_back(Char('"'));
            quotes = 0;
          }
        }
        if (quotes == 2) quotes = 0;
      } else {
        arg.text.push_back(c);
        backslashes = 0;
        ++i;
      }
    }
    arg.end = i;
    out.push_back(std::move(arg));
  }
  return out;
}

// Overwrites one argument's characters in the line (quotes and escapes included) with 'x', so
// that the line still parses and names nothing of it. Nothing happens past the last argument.
template <typename Char>
void wipe_windows_argument(Char* line, std::size_t length, std::size_t index) {
  if (!line) return;
  const auto args = split_windows_command_line(std::basic_string_view<Char>(line, length));
  if (index >= args.size()) return;
  for (std::size_t i = args[index].begin; i < args[index].end; ++i) line[i] = Char('x');
}

}  // namespace core
