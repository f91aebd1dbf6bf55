#include "entry/run_main.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

// The C library hands main its arguments in the ANSI code page; the program's text is UTF-8, so
// they are read again from the command line as the system keeps it (UTF-16).
int main(int, char**) {
  platform::attach_parent_console();
  std::vector<std::string> args = platform::own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return app::run_main(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return app::run_main(argc, argv); }
#endif
