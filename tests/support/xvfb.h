// Test helper: a private X server (Xvfb) on a free display number, pointed to by DISPLAY for the
// life of the object. Tests skip when Xvfb is not installed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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
  explicit Xvfb(const std::vector<std::string>& extra_args = {}, const std::string& screen = "1600x1000x24")
      : extra_args_(extra_args) {
    for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) start(screen, {});
    if (!display_.empty()) env_.emplace("DISPLAY", display_);
  }

  // A server whose display number is to be taken again by restart(): a number far above those that
  // the other servers' -displayfd finds (it takes the lowest free one), so that none of them takes
  // it while this one is down.
  static std::unique_ptr<Xvfb> restartable(const std::string& screen = "1600x1000x24") {
    return std::unique_ptr<Xvfb>(new Xvfb(screen, 600 + static_cast<int>(::getpid() % 300) * 7));
  }

  ~Xvfb() {
    env_.reset();
    stop(SIGTERM);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Ends the server with `signal` and waits until it is gone; DISPLAY still names its number.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    (void)platform::wait_process(pid_);
    pid_ = -1;
  }

  // A new server on the display number of the stopped one, with `screen`; false when it could not
  // start (a server that ended by SIGKILL leaves its lock file, which the new one clears).
  bool restart(const std::string& screen) {
    if (pid_ > 0 || display_.empty()) return false;
    const int number = std::stoi(display_.substr(1));
    display_.clear();
    start(screen, number);
    return !display_.empty();
  }

 private:
  static std::filesystem::path program() { return "/usr/bin/Xvfb"; }

  // On the first free number from `first_number` on.
  Xvfb(const std::string& screen, int first_number) {
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) start(screen, first_number + attempt);
    if (!display_.empty()) env_.emplace("DISPLAY", display_);
  }

  // On `number`, or on a free one that the server finds when none is given.
  void start(const std::string& screen, std::optional<int> number) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];
    // -displayfd: the server writes its display number once it is ready, and picks a free one when
    // none is given.
    // -noreset: by default the server resets whenever its last client leaves, and a client that
    // connects meanwhile (a program the test just started) is refused.
    std::vector<std::string> args{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    if (number) args.insert(args.begin(), ":" + std::to_string(*number));
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    auto pid = platform::spawn_process(program(), args, options);
    ::close(fds[1]);
    std::string shown;
    char c;
    while (pid && ::read(fds[0], &c, 1) == 1 && c != '\n') shown += c;
    ::close(fds[0]);
    if (!pid) return;
    if (shown.empty()) {
      // It ended (or closed its end) without a display: gone for good, or lost a race.
      ::kill(*pid, SIGTERM);
      (void)platform::wait_process(*pid);
      return;
    }
    pid_ = *pid;
    display_ = ":" + shown;
  }

  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace test_support
