// Text for the person who started a command mode: on its standard output or error.
#pragma once

#include <cstdio>
#include <string_view>

namespace platform {

// The program is a windowed one on Windows, so a console it was started from is not its own: when
// standard output or error leads nowhere (neither redirected nor a console) and the parent process
// has a console, they go to that console. Elsewhere, and on Linux, nothing changes.
void attach_parent_console();

// Writes UTF-8 text to `stream` and flushes it. A Windows console gets it through its character
// interface, so every character shows whatever code page the console uses; a file or a pipe gets
// the UTF-8 bytes as they are.
void write_text(std::FILE* stream, std::string_view utf8);

}  // namespace platform
