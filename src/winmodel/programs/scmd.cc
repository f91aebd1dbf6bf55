// quillmere-scmd --dir DIR [--start-timeout-ms N]: the service-manager model's daemon, in the
// foreground until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "winmodel/scm_daemon.h"

int main(int argc, char** argv) {
  winmodel::ScmDaemon::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      options.dir = argv[++i];
    } else if (arg == "--start-timeout-ms" && i + 1 < argc) {
      options.start_timeout = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: quillmere-scmd --dir DIR [--start-timeout-ms N]\n");
      return 2;
    }
  }
  if (options.dir.empty()) {
    std::fprintf(stderr, "usage: quillmere-scmd --dir DIR [--start-timeout-ms N]\n");
    return 2;
  }
  // Every thread inherits the mask; the daemon takes the two signals from a signal descriptor.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  winmodel::ScmDaemon daemon(options);
  auto status = daemon.run();
  if (!status) {
    std::fprintf(stderr, "quillmere-scmd: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}
