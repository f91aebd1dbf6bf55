// quillmere-testsvc: a service for the service-manager model's tests. Options:
//   --starts FILE     append "start <pid>" to FILE when the service main runs (one line per start)
//   --env FILE        write the process environment there, one variable per line
//   --exit-code N     the Win32 exit code of the STOPPED report (after a stop control, or --run-ms)
//   --run-ms MS       report STOPPED by itself after MS milliseconds of running
//   --crash-ms MS     end with exit status 3 after MS milliseconds, without a STOPPED report
//   --accept BITS     controls accepted in the RUNNING report (default 5: stop and shutdown)
//   --no-dispatcher   never connect to the manager (sleeps)
//   --output BYTES    print that many bytes (lines of 'x') first
// Without the manager's channel it prints the dispatcher's error code and exits 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/service_manager.h"

extern char** environ;

namespace {

namespace scm = platform::scm;

struct Options {
  std::string starts, env;
  std::uint32_t exit_code = 0;
  long run_ms = -1, crash_ms = -1;
  std::uint32_t accept = scm::kAcceptStop | scm::kAcceptShutdown;
  bool no_dispatcher = false;
};
Options g_options;
scm::StatusHandle g_handle;

scm::ServiceStatus report(std::uint32_t state, std::uint32_t exit_code = 0) {
  scm::ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = state == scm::kRunning ? g_options.accept : 0;
  s.win32_exit_code = exit_code;
  return s;
}

void service_main(const std::vector<std::string>&) {
  if (!g_options.starts.empty()) std::ofstream(g_options.starts, std::ios::app) << "start " << ::getpid() << "\n";
  if (!g_options.env.empty()) {
    std::ofstream out(g_options.env);
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
  }
  auto handle = scm::register_service_ctrl_handler("QmTest", [](std::uint32_t control) -> std::uint32_t {
    if (control == scm::kControlInterrogate) return 0;
    if (control == scm::kControlStop || control == scm::kControlShutdown) {
      (void)scm::set_service_status(g_handle, report(scm::kStopped, g_options.exit_code));
      std::fflush(nullptr);
      ::_exit(0);
    }
    return 120;
  });
  if (!handle) ::_exit(2);
  g_handle = *handle;
  (void)scm::set_service_status(g_handle, report(scm::kRunning));
  if (g_options.crash_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.crash_ms));
    ::_exit(3);
  }
  if (g_options.run_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_options.run_ms));
    (void)scm::set_service_status(g_handle, report(scm::kStopped, g_options.exit_code));
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--starts") g_options.starts = next();
    else if (a == "--env") g_options.env = next();
    else if (a == "--exit-code") g_options.exit_code = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--run-ms") g_options.run_ms = std::stol(next());
    else if (a == "--crash-ms") g_options.crash_ms = std::stol(next());
    else if (a == "--accept") g_options.accept = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--no-dispatcher") g_options.no_dispatcher = true;
    else if (a == "--output") {
      // Prints that many bytes (lines of 'x') before anything else.
      std::size_t left = std::stoul(next());
      const std::string line(99, 'x');
      for (; left >= 100; left -= 100) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  if (g_options.no_dispatcher) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  auto status = scm::start_service_ctrl_dispatcher("QmTest", service_main);
  if (!status) {
    std::printf("%u\n", status.code());
    return 1;
  }
  return 0;
}
