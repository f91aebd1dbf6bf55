// The program's entry: finds the mode among the command-line arguments and runs it.
#pragma once

#include <string>
#include <vector>

namespace app {

// Runs the program for the given command line (the first element is the program path) and returns
// the process exit code.
int run_main(int argc, char** argv);
int run_main(const std::vector<std::string>& args);

}  // namespace app
