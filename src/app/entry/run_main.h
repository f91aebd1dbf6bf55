// The program's entry: finds the mode among the command-line arguments and runs it.
#pragma once

namespace app {

// Runs the program for the given command line and returns the process exit code.
int run_main(int argc, char** argv);

}  // namespace app
