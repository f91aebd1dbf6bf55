#include "service/install_node.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/unique_fd.h"
#include "platform/file_util.h"
#include "platform/known_folders.h"
#include "platform/local_files.h"
#include "platform/local_groups.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "service/installer_services.h"
#include "service/machine_wide.h"
#include "service/state_files.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;

constexpr std::uint32_t kRestartDelayMs = 5'000;
constexpr std::uint32_t kFailureResetSecs = 86'400;
constexpr const char* kOldTasks[] = {"Quillmere Host", "Quillmere Host Session"};

void log(const std::string& line) { settings::service_log("[install] " + line); }

std::string system_text(int err) { return std::strerror(err); }

// A step that ends the run carries its error text.
struct Failed {
  std::string text;
};

// 1. The machine-wide file when it holds a session, else the user's file when it reads at all
// (with or without a session), else the usual load.
settings::Config choose_settings() {
  if (auto machine = settings::machine_config_path()) {
    if (auto config = read_config_file(*machine); config && !config->session_id.empty()) return *config;
  }
  if (auto appdata = platform::app_data_dir()) {
    if (auto config = read_config_file(*appdata / "Quillmere" / "config.json")) return *config;
  }
  return settings::load_config();
}

core::Status rename_file(const fs::path& from, const fs::path& to) { return platform::rename_replacing(from, to); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Makes the access group and puts the user who asked for the install in it (a new member's own
// programs see the membership from their next sign-in).
void prepare_access_group() {
  if (auto made = platform::create_local_group(platform::kAccessGroup); !made) {
    log("접근 그룹 '" + std::string(platform::kAccessGroup) + "' 을(를) 만들지 못했습니다: " + made.error().message);
    return;
  }
  auto user = platform::requesting_user();
  if (!user) return;
  if (auto added = platform::add_local_group_member(platform::kAccessGroup, *user); !added)
    log("사용자 '" + *user + "' 을(를) 접근 그룹에 넣지 못했습니다: " + added.error().message);
  else
    log("사용자 '" + *user + "' 을(를) 접근 그룹 '" + std::string(platform::kAccessGroup) + "' 에 넣었습니다");
}

scm::ServiceConfig service_config(const fs::path& target) {
  scm::ServiceConfig config;
  config.service_type = scm::kWin32OwnProcess;
  config.start_type = scm::kAutoStart;
  config.error_control = scm::kErrorNormal;
  config.binary_path = "\"" + target.string() + "\" --host-service";
  config.display_name = std::string(kServiceDisplayName);
  return config;
}

// 13. Creates the service, or reconfigures the one that exists, with the same values.
std::optional<Failed> register_service(const fs::path& target) {
  auto manager = scm::ManagerHandle::open(scm::kManagerAllAccess);
  if (!manager) return Failed{"서비스 관리자를 열지 못했습니다 (오류 " + std::to_string(manager.code()) + ")"};
  const scm::ServiceConfig config = service_config(target);
  auto service = manager->create_service(kServiceName, config, scm::kServiceAllAccess);
  if (!service) {
    service = manager->open_service(kServiceName, scm::kServiceAllAccess);
    if (!service) return Failed{"Windows 서비스를 등록하지 못했습니다 (오류 " + std::to_string(service.code()) + ")"};
    if (auto changed = service->change_config(config); !changed)
      return Failed{"Windows 서비스를 등록하지 못했습니다 (오류 " + std::to_string(changed.code()) + ")"};
  }
  scm::FailureActions actions;
  actions.reset_period_s = kFailureResetSecs;
  actions.actions.assign(3, scm::FailureAction{scm::kActionRestart, kRestartDelayMs});
  (void)service->set_description(kServiceDescription);
  (void)service->set_failure_actions(actions);
  (void)service->set_failure_actions_flag(true);
  log("Windows 서비스 '" + std::string(kServiceName) + "' 등록 (자동 시작, 실패 시 " +
      std::to_string(kRestartDelayMs / 1000) + "초 뒤 다시 시작)");
  return std::nullopt;
}

class Installer {
 public:
  explicit Installer(const InstallRoads& roads)
      : roads_(roads), clock_(roads.clock ? *roads.clock : core::system_clock()) {}

  // Steps 1 to 16; the error that ended them, if any.
  std::optional<Failed> run() {
    // 1.
    const settings::Config config = choose_settings();
    if (config.session_id.empty()) return Failed{"먼저 Quillmere에 로그인하세요"};
    // 2.
    const fs::path program = roads_.program ? *roads_.program : platform::program_path();
    if (program.empty()) return Failed{system_text(ENOENT)};
    // 3.
    auto installed = installed_exe_path();
    if (!installed) return Failed{"Program Files 폴더를 찾을 수 없습니다"};
    const fs::path target = *installed;
    log("노드 서비스 설치: " + target.string());
    // 4.
    if (roads_.update_program) log_program_update(roads_.update_program(config));
    // 5.
    for (const char* task : kOldTasks) {
      run_hidden_command("schtasks", {"/End", "/TN", task});
      run_hidden_command("schtasks", {"/Delete", "/TN", task, "/F"});
    }
    // 6.
    if (auto stopped = stop_node_service(clock_); stopped.ok() && *stopped) log("기존 노드 서비스를 멈췄습니다");
    // The stopped service's screen helpers would serve on with the program about to be replaced,
    // and their reports of life would pass for the new service's helper: at step 16 and to the new
    // service, whose launcher then starts none until they end by themselves. They end with it.
    end_screen_helpers(running_screen_helpers(true), "는 멈춘 서비스의 것이어서 끝냅니다", {});
    // 7.
    const fs::path folder = target.parent_path();
    if (auto made = platform::create_dirs(folder); !made) return Failed{folder.string() + ": " + made.error().message};
    // 8.
    if (auto replaced = replace_program(program, target)) return replaced;
    // 9.
    if (target.has_parent_path() && roads_.update_bundle)
      log_bundle_update(roads_.update_bundle(folder, [](const std::string& line) { settings::service_log(line); }));
    // 10.
    auto saved = settings::save_machine_config(config);
    if (!saved) return Failed{saved.error().message};
    log("컴퓨터 단위 설정: " + saved->string());
    // 12. The folder goes to the access group, not to every user of the computer: the settings hold
    // the session token and the owner key.
    if (saved->has_parent_path()) {
      const fs::path data = saved->parent_path();
      prepare_access_group();
      run_hidden_command("icacls", {data.string(), "/grant", access_grant(), "/T", "/Q"});
      bound_shared_folder_rights(data);
    }
    // 11. After the grant, which would give the group write rights on it: the marker is root's
    // alone from its first moment.
    if (auto marker = setup_json_path()) {
      if (auto written = write_setup_json(*marker); !written)
        return Failed{marker->string() + ": " + written.error().message};
    }
    // 13.
    if (auto failed = register_service(target)) return failed;
    // 14.
    run_hidden_command("netsh", firewall_delete_arguments());
    run_hidden_command("netsh", firewall_add_arguments(target));
    // 15. Only reports of the new service count.
    remove_quietly(service_status_path());
    remove_quietly(host_session_alive_path());
    // 16.
    return start_and_verify(target);
  }

 private:
  fs::path tmp_of(fs::path target) const { return target += ".tmp"; }
  fs::path tmp2_of(fs::path target) const { return target += ".tmp2"; }

  void log_program_update(const ProgramUpdate& update) {
    switch (update.outcome) {
      case ProgramUpdate::Outcome::Installed: log("최신 버전 " + update.version + " 을(를) 받았습니다"); break;
      case ProgramUpdate::Outcome::Newest: break;
      case ProgramUpdate::Outcome::Failed:
        log("최신 버전 확인 실패 (" + std::to_string(update.code) + ") " + update.message + " · 지금 버전으로 설치");
        break;
    }
  }

  void log_bundle_update(const BundleUpdate& update) {
    switch (update.outcome) {
      case BundleUpdate::Outcome::Failed:
        log("묶음 설치 실패 (" + std::to_string(update.code) + ") " + update.message + " · 프로그램만 설치");
        break;
      case BundleUpdate::Outcome::Unreachable: log("배포 저장소에 닿지 않아 프로그램만 설치합니다 (" + update.message + ")"); break;
      case BundleUpdate::Outcome::Current: log("설치 폴더가 최신 묶음입니다"); break;
      case BundleUpdate::Outcome::Installed: log("배포 저장소에서 " + update.version + " 묶음을 설치했습니다"); break;
    }
  }

  // 8. The running program takes the target's place; the previous file stays as .tmp2.
  std::optional<Failed> replace_program(const fs::path& program, const fs::path& target) {
    if (same_program_path(program.string(), target.string())) return std::nullopt;
    const fs::path tmp = tmp_of(target), tmp2 = tmp2_of(target);
    if (auto copied = platform::copy_program_file(program, tmp); !copied)
      return Failed{"프로그램 복사 실패 " + tmp.string() + ": " + copied.error().message};
    if (is_file(target)) {
      remove_quietly(tmp2);
      if (auto kept = rename_file(target, tmp2); !kept)
        return Failed{"기존 프로그램을 보관하지 못했습니다 (" + kept.error().message + ")"};
      previous_kept_ = true;
    }
    if (auto moved = rename_file(tmp, target); !moved) {
      if (previous_kept_) (void)rename_file(tmp2, target);
      return Failed{"프로그램을 바꾸지 못했습니다 (" + moved.error().message + ")"};
    }
    return std::nullopt;
  }

  // 16. Starts the service and waits for its screen helper; a new program that never reaches the
  // running state gives way to the previous one.
  std::optional<Failed> start_and_verify(const fs::path& target) {
    if (service_transition(scm::kRunning, clock_)) {
      log("노드 서비스 시작함 · 동작 확인 중 (최대 30초)");
      core::Status verified = roads_.wait_screen_helper ? roads_.wait_screen_helper() : wait_screen_helper(clock_);
      if (!verified) return Failed{verified.error().message};
      remove_quietly(tmp2_of(target));
      return std::nullopt;
    }
    if (!previous_kept_) return Failed{"노드 서비스가 20초 안에 시작되지 않았습니다 (Windows 서비스 'Quillmere')"};
    (void)service_transition(scm::kStopped, clock_);
    (void)rename_file(tmp2_of(target), target);
    const bool restarted = service_transition(scm::kRunning, clock_);
    log(std::string("새 버전 서비스가 시작되지 않아 이전 버전으로 되돌렸습니다 (다시 시작 ") + (restarted ? "성공" : "실패") + ")");
    return Failed{"새 버전의 노드 서비스가 20초 안에 시작되지 않아 이전 버전으로 되돌렸습니다"};
  }

  const InstallRoads& roads_;
  core::Clock& clock_;
  bool previous_kept_ = false;
};

}  // namespace

std::vector<std::string> firewall_delete_arguments() {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kFirewallRuleName)};
}

std::vector<std::string> firewall_add_arguments(const fs::path& program) {
  return {"advfirewall", "firewall",      "add",       "rule",
          "name=" + std::string(kFirewallRuleName),    "dir=in",
          "action=allow",                               "program=" + program.string(),
          "protocol=TCP",                               "localport=" + std::to_string(kDirectPort),
          "profile=any"};
}

bool same_program_path(std::string_view a, std::string_view b) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t end = p.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = p.size();
      if (end > start) parts.push_back(p.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  };
  // A leading separator marks a rooted path, which a relative one never equals.
  auto rooted = [](std::string_view p) { return !p.empty() && (p[0] == '/' || p[0] == '\\'); };
  return rooted(a) == rooted(b) && components(a) == components(b);
}

std::string access_grant() { return std::string(platform::kAccessGroup) + ":(OI)(CI)M"; }

int install_node_service(const InstallRoads& roads) {
  std::optional<Failed> failed = Installer(roads).run();
  // 17. Every run, whatever happened before.
  if (platform::Registry::set(platform::Hive::LocalMachine, kWebClientKey, kFileSizeLimitValue, std::uint32_t{0xFFFFFFFF}))
    log("Quillvault: 클라우드 드라이브에서 4GB까지의 파일을 열 수 있게 했습니다");
  // 18.
  write_install_result(failed ? failed->text : "OK");
  // 19.
  if (failed) {
    log("무인 접속 설치 실패: " + failed->text);
    return 1;
  }
  log("무인 접속 설치 완료: Windows 서비스가 부팅 때부터 화면을 보냅니다 (확인됨)");
  return 0;
}

}  // namespace service
