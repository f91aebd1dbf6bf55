// The built-in main window in the program: GLFW, Dear ImGui and OpenGL 3 behind the toolkit seam,
// and its event loop.
#pragma once

#include <string>
#include <vector>

#include "ui/app_state.h"

namespace ui {

// Opens the window (title "Quillmere", 1180x740, at least 820x560, hidden with --tray while this
// process holds the instance lock) and runs its frames until it closes. `args` are the program's
// arguments, its path first. Gives the exit code: 0, or 1 after "Error: ..." on standard error when
// the window cannot be opened.
int run_builtin_window(GuiOptions options, std::vector<std::string> args);
// The same with other services (benchmarks and tests that run the real window).
int run_builtin_window(GuiOptions options, std::vector<std::string> args, WindowServices services);

}  // namespace ui
