// quillmere-xpattern: draws the tests' colour-bar pattern on the root window of DISPLAY and keeps
// its connection open until SIGINT or SIGTERM, so that the X server does not reset (and clear its
// screen) when its last client leaves. Used by scripts/run to give the development host something
// to show.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/x11_pattern.h"

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "quillmere-xpattern: cannot open display %s\n", name ? name : "(DISPLAY is not set)");
    return 1;
  }
  test_support::draw_test_pattern(display);
  std::printf("quillmere-xpattern: drawn on %s\n", DisplayString(display));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  XCloseDisplay(display);
  return 0;
}
