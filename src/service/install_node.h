// --install-node: switches unattended access on. Makes the running program the installed copy
// (%ProgramFiles%\Quillmere\quillmere.exe), brings its folder up to the release bundle, saves the
// chosen settings machine-wide with the marker setup.json, opens the machine-wide data folder to
// group `users`, registers the Windows service "Quillmere" (--host-service, automatic start,
// restart on failure), opens TCP 21190 in the firewall, starts the service and waits until it
// reports a live screen helper. Every run then raises the WebDAV redirector's file-size limit and
// writes install.result ("OK" or the error text). Runs with administrator rights, normally
// through run_elevated.
//
// The update steps lie above this library (the update entry and the release installer), so the
// mode's caller hands them in as InstallRoads, together with the waits that tests replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "settings/config.h"

namespace service {

inline constexpr std::string_view kServiceDisplayName = "Quillmere 노드 서비스";
inline constexpr std::string_view kServiceDescription =
    "Quillmere가 로그인 화면과 보안 데스크톱(UAC)을 보여 줄 수 있게 합니다 (무인 접속).";
inline constexpr std::string_view kFirewallRuleName = "Quillmere 직접 연결";
inline constexpr std::uint16_t kDirectPort = 21190;
// The WebDAV redirector's limit: every bit set, about 4 GB.
inline constexpr std::string_view kWebClientKey = "SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";
inline constexpr std::string_view kFileSizeLimitValue = "FileSizeLimitInBytes";

// netsh's arguments that delete the rule, and those that add it for `program`.
std::vector<std::string> firewall_delete_arguments();
std::vector<std::string> firewall_add_arguments(const std::filesystem::path& program);

// Whether two paths name the same file: compared component by component, "\" counted as "/",
// runs of separators and trailing ones ignored, letter case kept.
bool same_program_path(std::string_view a, std::string_view b);

// The grant of the data folder to the access group ("quillmere:(OI)(CI)M").
std::string access_grant();
// After the grant: the folder root:quillmere 3770 (setgid, and sticky as /tmp: a member may not
// rename or remove a file another account wrote, so root's records stay root's; nobody outside
// the group reaches anything in it), config.json, its lock file and quillmere.log 0660 in the
// group, root's records (setup.json, service.status, host-session.alive, install.result) 0644.
// Without the group nothing changes. Links are never followed, nor files with other names.
void bound_shared_folder_rights(const std::filesystem::path& folder);

// What the update check before the install found.
struct ProgramUpdate {
  enum class Outcome { Installed, Newest, Failed } outcome = Outcome::Newest;
  std::string version;  // Installed
  std::int32_t code = 0;  // Failed
  std::string message;    // Failed
};
// What bringing the target folder up to the release bundle gave.
struct BundleUpdate {
  enum class Outcome { Installed, Current, Unreachable, Failed } outcome = Outcome::Current;
  std::string version;    // Installed
  std::int32_t code = 0;  // Failed
  std::string message;    // Failed, Unreachable
};

struct InstallRoads {
  // check_and_update with the chosen settings' server, channel and block hash, after setting the
  // process's privileged-update flag. Empty: the step is left out.
  std::function<ProgramUpdate(const settings::Config&)> update_program;
  // install_from_channel into the folder; lines go to `log`. Empty: the step is left out.
  std::function<BundleUpdate(const std::filesystem::path& folder, const std::function<void(const std::string&)>& log)>
      update_bundle;
  // Empty: wait_screen_helper on `clock`.
  std::function<core::Status()> wait_screen_helper;
  // The program to copy. Empty: the running program's start-up path.
  std::optional<std::filesystem::path> program;
  // Paces the service transitions. nullptr: the system clock.
  core::Clock* clock = nullptr;
};

// 0 when unattended access was installed and verified, 1 otherwise. Blocks for up to about a
// minute (stop, start, the wait for the screen helper) plus the update steps.
int install_node_service(const InstallRoads& roads);

}  // namespace service
