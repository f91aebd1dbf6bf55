#include "service/installer_services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unicode.h"
#include "platform/elevation.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/machine_wide.h"
#include "settings/log.h"
#include "service/state_files.h"

namespace service {
namespace {

// service_transition polls every 200 ms, at most 100 times (about 20 s).
constexpr std::chrono::milliseconds kTransitionPoll{200};
constexpr int kTransitionQueries = 100;
// wait_screen_helper looks every 250 ms for 30 s; a report counts while younger than 60 s.
constexpr std::chrono::milliseconds kHelperPoll{250};
constexpr std::chrono::seconds kHelperWait{30};
constexpr std::uint64_t kFreshReportSecs = 60;

}  // namespace

std::optional<std::filesystem::path> installed_exe_path() {
  auto folder = platform::program_files_dir();
  if (!folder) return std::nullopt;
  return *folder / "Quillmere" / "quillmere.exe";
}

core::Status run_elevated(std::string_view option) {
  const auto& program = platform::program_path();
  if (program.empty()) return core::io_error(std::strerror(ENOENT));
  return run_elevated_program(program, option);
}

core::Status run_elevated_program(const std::filesystem::path& program, std::string_view option) {
  std::error_code ec;
  std::filesystem::remove(install_result_path(), ec);
  auto run = platform::run_as_administrator(program, option);
  if (!run) return core::permission_denied("관리자 권한을 받지 못했습니다 (Windows 확인 창에서 '예'를 눌러야 합니다)");
  if (*run == 0) return {};
  if (auto text = read_state_file(install_result_path())) {
    std::string_view trimmed = core::trim_white_space(*text);
    if (!trimmed.empty() && trimmed != "OK") return core::io_error("무인 접속 변경 실패: " + std::string(trimmed));
  }
  return core::io_error("무인 접속 변경에 실패했습니다 (코드 " + std::to_string(*run) +
                        "). 자세한 내용은 %ProgramData%\\Quillmere\\quillmere.log");
}

void write_install_result(std::string_view text) { (void)write_state_file(install_result_path(), text); }

bool service_transition(std::uint32_t target, core::Clock& clock) {
  namespace scm = platform::scm;
  auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
  if (!manager) return false;
  auto service = manager->open_service(kServiceName, scm::kServiceAllAccess);
  if (!service) return false;
  if (target == scm::kRunning) (void)service->start();
  else (void)service->control(scm::kControlStop);
  for (int query = 1;; ++query) {
    auto status = service->query_status();
    if (!status) return false;
    if (status->current_state == target) return true;
    if (query >= kTransitionQueries) return false;
    clock.sleep_for(kTransitionPoll);
  }
}

core::Result<bool> stop_node_service(core::Clock& clock, const EndProcessFn& end_process) {
  namespace scm = platform::scm;
  if (service_transition(scm::kStopped, clock)) return true;
  auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
  if (!manager) return false;
  auto service = manager->open_service(kServiceName, scm::kServiceQueryStatus);
  if (!service) return false;
  auto status = service->query_status();
  if (!status || status->current_state == scm::kStopped) return status.ok();
  const std::uint32_t pid = status->process_id;
  if (pid == 0) return core::io_error("노드 서비스가 멈추지 않았고 그 프로세스를 알 수 없습니다");
  settings::service_log("[install] 노드 서비스가 20초 안에 멈추지 않아 그 프로세스(PID " + std::to_string(pid) + ")를 끝냅니다");
  auto ended = end_process ? end_process(pid) : platform::end_process(static_cast<pid_t>(pid), kEndWait);
  if (!ended) {
    settings::service_log("[install] 노드 서비스 프로세스(PID " + std::to_string(pid) + ")를 끝내지 못했습니다: " +
                          ended.error().message);
    return core::io_error("노드 서비스가 멈추지 않았습니다 (PID " + std::to_string(pid) + ": " + ended.error().message + ")");
  }
  return true;
}

std::vector<std::uint32_t> running_screen_helpers(bool name_others) {
  std::vector<std::uint32_t> helpers;
  const auto installed = installed_exe_path();
  auto processes = platform::list_processes();
  if (!installed || !processes) return helpers;
  for (const auto& p : *processes) {
    if (p.argv.size() < 2 || p.exe.empty()) continue;
    if (std::find(p.argv.begin() + 1, p.argv.end(), "--host-session") == p.argv.end()) continue;
    std::error_code ec;
    if (!std::filesystem::equivalent(p.exe, *installed, ec)) continue;
    if (p.system_account) {
      helpers.push_back(static_cast<std::uint32_t>(p.pid));
    } else if (name_others) {
      settings::service_log("[install] PID " + std::to_string(p.pid) +
                            " 은(는) 설치된 프로그램을 화면 도우미 모드로 실행하지만 서비스 계정의 프로세스가 아니어서 "
                            "화면 도우미로 치지 않습니다");
    }
  }
  return helpers;
}

void end_screen_helpers(const std::vector<std::uint32_t>& pids, std::string_view why, const EndProcessFn& end_process) {
  for (const std::uint32_t pid : pids) {
    settings::service_log("[install] 화면 도우미(PID " + std::to_string(pid) + ")" + std::string(why));
    const auto ended = end_process ? end_process(pid) : platform::end_process(static_cast<pid_t>(pid), kEndWait);
    if (!ended)
      settings::service_log("[install] 화면 도우미(PID " + std::to_string(pid) + ")를 끝내지 못했습니다: " +
                            ended.error().message);
  }
}

void run_hidden_command(std::string_view program, const std::vector<std::string>& args) {
  // Hidden, as on Windows: nothing reaches this program's console; what it says goes to the log.
  auto run = platform::run_capture_outputs(platform::resolve_console_program(program), args, {});
  if (!run) return;
  // In the system's code page, as the system's programs write.
  const std::string texts[] = {platform::console_output_text(run->output), platform::console_output_text(run->errors)};
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      if (!line.empty()) settings::file_log("[install] " + std::string(program) + ": " + core::peer_text(line));
      start = end + 1;
    }
  }
}

core::Status wait_screen_helper(core::Clock& clock) {
  const auto start = clock.now();
  while (clock.now() - start < kHelperWait) {
    auto report = read_service_status(clock);
    if (report && report->age_secs < kFreshReportSecs && screen_helper_alive(clock)) return {};
    clock.sleep_for(kHelperPoll);
  }
  auto report = read_service_status(clock);
  if (!report)
    return core::timed_out("노드 서비스가 30초 안에 시작되지 않았습니다 (Windows 서비스 'Quillmere' 상태를 확인하세요)");
  return core::timed_out("노드 서비스는 실행 중이지만 화면 도우미가 시작되지 않았습니다: " + report->helper_line + " · " +
                         report->status_text);
}

}  // namespace service
