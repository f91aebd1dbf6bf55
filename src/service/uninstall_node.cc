#include "service/uninstall_node.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/install_node.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "settings/log.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// How long the screen helpers get to see that unattended access is off: one pass of theirs (3 s)
// and the time to load and log, with room for a busy computer.
constexpr std::chrono::seconds kHelperEndWait{15};
constexpr std::chrono::milliseconds kHelperEndPoll{200};

// The screen helpers that serve for the installed program: the processes that run the installed
// program file with --host-session, whatever account runs them. The node service starts them as
// the system's account (root here), while the uninstall runs as whoever was elevated (on Windows an
// administrator's account, not the system's).
std::vector<pid_t> running_screen_helpers() {
  std::vector<pid_t> helpers;
  const auto installed = installed_exe_path();
  auto processes = platform::list_processes();
  if (!installed || !processes) return helpers;
  for (const auto& p : *processes) {
    if (p.argv.size() < 2 || p.exe.empty()) continue;
    if (std::find(p.argv.begin() + 1, p.argv.end(), "--host-session") == p.argv.end()) continue;
    std::error_code ec;
    if (fs::equivalent(p.exe, *installed, ec)) helpers.push_back(p.pid);
  }
  return helpers;
}

// Unattended access is off once the service is gone: each helper sees that on its next pass, says
// so in the log and ends. The uninstall returns only after that, so nothing serves the screen once
// it has said that unattended access is off. A helper that does not end in time is ended.
void wait_for_screen_helpers(core::Clock& clock, const EndProcessFn& end_process) {
  const auto start = clock.now();
  std::vector<pid_t> helpers = running_screen_helpers();
  while (!helpers.empty() && clock.now() - start < kHelperEndWait) {
    clock.sleep_for(kHelperEndPoll);
    helpers = running_screen_helpers();
  }
  for (const pid_t pid : helpers) {
    settings::service_log("[install] 화면 도우미(PID " + std::to_string(pid) + ")가 끝나지 않아 끝냅니다");
    const auto ended = end_process ? end_process(static_cast<std::uint32_t>(pid)) : platform::end_process(pid, kEndWait);
    if (!ended)
      settings::service_log("[install] 화면 도우미(PID " + std::to_string(pid) + ")를 끝내지 못했습니다: " +
                            ended.error().message);
  }
}

}  // namespace

int uninstall_node_service(core::Clock& clock, const EndProcessFn& end_process) {
  namespace scm = platform::scm;
  // A service that does not stop has its process ended. One whose process cannot be ended either
  // is deleted all the same (the manager removes it once it stops), but unattended access is not
  // off while it runs: that is a failure, and setup.json stays.
  const auto stopped = stop_node_service(clock, end_process);

  std::string error;
  if (auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess); !manager) {
    error = "서비스 관리자를 열지 못했습니다";
  } else if (auto service = manager->open_service(kServiceName, scm::kServiceAllAccess)) {
    if (auto deleted = service->delete_service(); !deleted)
      error = "Windows 서비스를 지우지 못했습니다 (오류 " + std::to_string(deleted.code()) + ")";
    else if (!stopped)
      error = stopped.error().message;
  }

  if (error.empty()) {
    if (auto marker = setup_json_path()) {
      std::error_code ec;
      std::filesystem::remove(*marker, ec);
    }
    run_hidden_command("netsh", firewall_delete_arguments());
    wait_for_screen_helpers(clock, end_process);
  }
  write_install_result(error.empty() ? "OK" : error);
  if (!error.empty()) {
    settings::service_log("[install] 무인 접속 끄기 실패: " + error);
    return 1;
  }
  settings::service_log("[install] 무인 접속을 껐습니다 (Windows 서비스 삭제)");
  return 0;
}

}  // namespace service
