// Test helper: a private X server (Xvfb) on a free display number, pointed to by DISPLAY for the
// life of the object. Tests skip when Xvfb is not installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_env.h"

namespace test_support {

class Xvfb {
 public:
  static bool available() { return std::filesystem::exists(program()); }

  // Starts the server and waits until it accepts connections; display() is empty on failure.
  // `extra_args` go after the usual ones (for example {"-extension", "MIT-SHM"}). Servers started
  // at the same moment by other tests can pick the same display number, and the loser ends without
  // listening: a server that ends before it is ready is started again, on the next free number.
  explicit Xvfb(const std::vector<std::string>& extra_args = {}, const std::string& screen = "1600x1000x24") {
    for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) start(extra_args, screen);
    if (!display_.empty()) env_.emplace("DISPLAY", display_);
  }
  ~Xvfb() {
    env_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)platform::wait_process(pid_);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  static std::filesystem::path program() { return "/usr/bin/Xvfb"; }

  void start(const std::vector<std::string>& extra_args, const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];
    // -displayfd: the server picks a free display number and writes it once it is ready.
    // -noreset: by default the server resets whenever its last client leaves, and a client that
    // connects meanwhile (a program the test just started) is refused.
    std::vector<std::string> args{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto pid = platform::spawn_process(program(), args, options);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!pid) return;
    if (number.empty()) {
      // It ended (or closed its end) without a display: gone for good, or lost a race.
      ::kill(*pid, SIGTERM);
      (void)platform::wait_process(*pid);
      return;
    }
    pid_ = *pid;
    display_ = ":" + number;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace test_support
