#include "app/entry.h"

#include <csignal>

#include "platform/known_folders.h"

namespace app {

int run_main(int, char**) {
  // The update and watcher rules need the path the program started from.
  (void)platform::program_path();
  // A peer or a reader of standard output that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

}  // namespace app
