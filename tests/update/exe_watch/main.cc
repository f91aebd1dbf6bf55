// A stand-in for the node service and the screen helper around their program-file watchers, with a
// watch period of 20 ms. Started with "service", "service-scm" (as if the service manager had
// started it) or "helper"; prints "watching" once the watcher runs. A relaunched copy
// (QUILLMERE_RELAUNCH set) writes the variable and its arguments, one a line, to the file that
// QM_WATCH_RECORD names and ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "settings/log.h"
#include "update/relaunch.h"

namespace {

class ShortPeriodClock : public core::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return core::system_clock().now(); }
  std::chrono::system_clock::time_point wall_now() const override { return core::system_clock().wall_now(); }
  void sleep_for(Duration) override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

}  // namespace

int main(int argc, char** argv) {
  (void)platform::program_path();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto relaunched = platform::env_text("QUILLMERE_RELAUNCH")) {
    std::string record = "QUILLMERE_RELAUNCH=" + *relaunched + "\n";
    for (const auto& a : args) record += a + "\n";
    return platform::write_file_atomic(platform::env_text("QM_WATCH_RECORD").value_or("record.txt"), record) ? 0 : 2;
  }
  static ShortPeriodClock clock;
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "service-scm") update::set_started_by_scm(true);
  if (mode == "helper") {
    update::spawn_helper_exe_watch(settings::service_log, clock);
  } else if (mode == "service" || mode == "service-scm") {
    update::spawn_service_exe_watch({"--host-service"}, settings::service_log, clock);
  } else {
    std::fputs("usage: exe_watch service|service-scm|helper\n", stderr);
    return 2;
  }
  std::puts("watching");
  std::fflush(stdout);
  for (;;) ::pause();
}
