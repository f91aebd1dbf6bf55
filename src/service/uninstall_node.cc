#include "service/uninstall_node.h"

#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "service/install_node.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "settings/log.h"

namespace service {
namespace {

// How long the screen helpers get to see that unattended access is off: one pass of theirs (3 s)
// and the time to load and log, with room for a busy computer.
constexpr std::chrono::seconds kHelperEndWait{15};
constexpr std::chrono::milliseconds kHelperEndPoll{200};

// Unattended access is off once the service is gone: each helper sees that on its next pass, says
// so in the log and ends. The uninstall returns only after that, so nothing serves the screen once
// it has said that unattended access is off. A helper that does not end in time is ended. The
// helpers run as the system's account, while the uninstall runs as whoever was elevated (on
// Windows an administrator's account): they are told by their owner, not by this process's.
void wait_for_screen_helpers(core::Clock& clock, const EndProcessFn& end_process) {
  const auto start = clock.now();
  std::vector<std::uint32_t> helpers = running_screen_helpers(true);
  while (!helpers.empty() && clock.now() - start < kHelperEndWait) {
    clock.sleep_for(kHelperEndPoll);
    helpers = running_screen_helpers(false);
  }
  end_screen_helpers(helpers, "가 끝나지 않아 끝냅니다", end_process);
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
