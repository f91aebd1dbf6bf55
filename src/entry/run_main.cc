#include "entry/run_main.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "api/cctv.h"
#include "app/instance.h"
#include "viewer/links.h"
#include "app/preview_capture.h"
#include "core/thread_start.h"
#include "core/unicode.h"
#include "desktop/start_menu.h"
#include "drive/cloud_sign_in.h"
#include "host/probe.h"
#include "platform/console.h"
#include "platform/display_connection.h"
#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "service/command_pipe.h"
#include "service/node_service.h"
#include "service/provision.h"
#include "service/screen_helper.h"
#include "service/sessions.h"
#include "service/uninstall_node.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "settings/shares.h"
#include "ui/main_window.h"
#include "ui/viewer_start.h"
#include "update/bundle.h"
#include "update/crash_guard.h"
#include "update/node_install.h"
#include "update/release_installer.h"
#include "update/pipe_command.h"
#include "update/relaunch.h"
#include "update/retired_files.h"
#include "update/server_road.h"
#include "update/update_entry.h"
#include "update/update_workers.h"

namespace app {
namespace {

using Args = std::vector<std::string>;

// Kept in the program file's read-only data; update tools look for it.
[[gnu::used]] constexpr char kLoaderMarker[] = "QUILLMERE-LOADER-VERSION:0002";

// How long a closed window waits for its Start-menu registration: PowerShell makes the shortcuts
// in a second or two, ten on a loaded machine.
constexpr std::chrono::seconds kShortcutsEndWait{15};

void print_out(const std::string& line) { platform::write_text(stdout, line + "\n"); }

void print_err(const std::string& line) { platform::write_text(stderr, line + "\n"); }

std::optional<std::size_t> find_option(const Args& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

// The argument right after the first occurrence of the option.
std::optional<std::string> next_argument(const Args& args, std::size_t index) {
  if (index + 1 < args.size()) return args[index + 1];
  return std::nullopt;
}

// One snapshot of the screen, 640 pixels wide at most, into the file after the option.
int cctv_snapshot_mode(const Args& args, std::size_t index) {
  const std::string file = next_argument(args, index).value_or("cctv.jpg");
  auto jpeg = api::cctv_capture(640, 70);
  if (!jpeg) {
    print_out(jpeg.error().message);
    return 1;
  }
  // The name is UTF-8 text: opened as a path, never through the code page.
  if (auto written = platform::write_file_atomic(core::utf8_path(file), *jpeg, 0644); !written) {
    print_out(written.error().message);
    return 1;
  }
  print_out(std::to_string(jpeg->size()) + " 바이트를 " + file + " 에 저장했습니다");
  return 0;
}

// The viewer's connection thread is never joined; it may be inside a session when the window has
// closed, so the process ends here, without running the destructors of objects it still uses.
int view_mode(const Args& args, std::size_t index) {
  platform::exit_now(ui::view_command(args, index));
}

bool selects_node_service(const std::string& arg) {
  if (arg == "--host-service") return true;
  // A link opened from a web page must never start the service code in a user's process.
  if (core::ascii_lower(std::string_view(arg).substr(0, 12)) == "quillmere://") return false;
  return arg.find("app_silent=1") != std::string::npos;
}

int drive_connect_mode(const Args& args, std::size_t index) {
  auto provider = next_argument(args, index);
  if (!provider || (*provider != "google" && *provider != "google-drive" && *provider != "onedrive" &&
                    *provider != "microsoft")) {
    print_out("사용법: quillmere.exe --drive-connect google|onedrive");
    return 2;
  }
  auto connected = drive::run_drive_connect(*provider == "google" || *provider == "google-drive" ? "google" : "onedrive");
  print_out(connected ? "OK " + *connected : "ERROR " + connected.error().message);
  return connected ? 0 : 1;
}

int drive_share_mode(const Args& args, std::size_t index) {
  const std::string folder = next_argument(args, index).value_or("");
  std::string name;
  std::string host_name;
  // Success is reported only when the settings really reached a file.
  core::Status shared = settings::update_config([&](settings::Config& config) -> core::Status {
    auto shared_name = settings::share_folder(config, folder, false);
    if (!shared_name) return shared_name.error();
    name = *shared_name;
    host_name = config.host_name;
    return {};
  });
  const std::string message = shared ? "'" + name + "' 폴더를 Quillvault로 공유했습니다.\n\n이 계정의 다른 컴퓨터에서 Quillvault → Quill 노드 → " +
                                           host_name + " 에 곧 나타납니다."
                                     : shared.error().message;
  platform::show_message_box("Quillvault", message, shared ? platform::MessageIcon::Information : platform::MessageIcon::Warning);
  print_out(message);
  return shared ? 0 : 1;
}

int dist_sync_mode(const Args& args, std::size_t index) {
  std::optional<std::string> folder = next_argument(args, index);
  if (!folder) {
    const auto& program = platform::program_path();
    if (program.empty() || !program.has_parent_path()) return 2;
    folder = core::path_utf8(program.parent_path());
  }
  if (auto server = find_option(args, "--server")) {
    if (auto value = next_argument(args, *server)) platform::set_env_text("QUILLMERE_DIST_SERVER", *value);
  }
  auto result = update::install_from_channel(core::utf8_path(*folder), settings::print_and_log);
  auto report = update::dist_sync_report(result, *folder);
  settings::print_and_log(report.line);
  return report.exit_code;
}

// The node registration key is a secret, and every local user can read a process's arguments:
// besides the argument (kept for older scripts, and wiped from the process's memory at start), it
// can come from QUILLMERE_PROVISION_KEY or, given as "-", from the first line of standard input.
std::optional<std::string> provision_key(const Args& args, std::size_t index) {
  if (index + 3 < args.size() && args[index + 3] != "--per-computer") {
    if (args[index + 3] != "-") return args[index + 3];
    std::string line;
    for (int c; line.size() < 4096 && (c = std::getchar()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
  }
  if (auto key = platform::env_text("QUILLMERE_PROVISION_KEY"); key && !key->empty()) return key;
  return std::nullopt;
}

int provision_mode(const Args& args, std::size_t index) {
  std::optional<std::string> key = index + 2 < args.size() ? provision_key(args, index) : std::nullopt;
  // No program this one starts inherits it.
  platform::set_env_text("QUILLMERE_PROVISION_KEY", std::nullopt);
  if (!key) {
    print_err("사용법: quillmere --provision <서버 주소> <팀> <노드 등록 키> [--per-computer]");
    return 1;
  }
  const bool per_computer = find_option(args, "--per-computer").has_value();
  return service::provision_command(args[index + 1], args[index + 2], *key, per_computer);
}

// Wipes, in the process's own argument memory (what /proc/PID/cmdline shows every local user) and
// in the command line the system keeps for it (what Windows shows other processes), a
// registration key given on the command line, once the arguments are copied.
void hide_secret_arguments(int argc, char** argv) {
  for (int i = 0; i + 3 < argc; ++i) {
    if (std::string_view(argv[i]) != "--provision") continue;
    char* key = argv[i + 3];
    const std::string_view text(key);
    if (text == "-" || text == "--per-computer") return;
    platform::hide_argument_from_system_command_line(static_cast<std::size_t>(i + 3));
    std::memset(key, 'x', text.size());
    return;
  }
}

// The arguments after the program path.
Args arguments_after_program(const Args& args) { return Args(args.begin() + (args.empty() ? 0 : 1), args.end()); }

update::LogSink log_sink() {
  return [](const std::string& line) { settings::service_log(line); };
}

// The node service's loop with the update side it starts and calls.
service::NodeLoopDeps node_service_deps() {
  service::NodeLoopDeps deps = service::real_node_loop_deps();
  deps.end_process = [](int code) { update::end_process(code); };
  auto& hooks = deps.update;
  hooks.set_updates_in_process = [] { update::set_updates_in_process(); };
  hooks.update_worker = [] { update::service_update_worker(); };
  hooks.exe_watch = [start = update::exe_stamp()] {
    update::service_exe_watch(start, {"--host-service"}, log_sink(), core::system_clock());
  };
  hooks.pipe_server = [] { service::command_pipe_server(update::spaced_pipe_command()); };
  hooks.check_and_update = [](const settings::Config& config) {
    auto result = update::check_and_update(config.server_url, config.update_channel, config.update_block_hash);
    service::UpdateAttempt attempt;
    if (result) {
      attempt.version = *result;
    } else {
      attempt.code = result.error().code;
      attempt.error_text = update::update_error_text(result.error());
    }
    return attempt;
  };
  hooks.relaunch = [](std::vector<std::string> args) { return update::relaunch(std::move(args)); };
  hooks.mark_clean_exit = [] { update::mark_clean_exit(1); };
  hooks.clean_point_timer = [] { update::spawn_clean_exit_timer(1, update::kCleanPointDelay); };
  return deps;
}

// The single-instance lock lies in the user's data folder. Without LOCALAPPDATA and a home folder
// that is a folder of the shared temporary folder, whose names any account may take first; with no
// such folder to be had, a start would find no lock to take and pass for a second one, ending at
// once without a word. It is refused with this notice instead; nothing while there is a folder.
std::optional<std::string> missing_data_folder_notice(const InstancePlaces& places) {
  if (!places.dir.empty()) return std::nullopt;
  return "Quillmere를 시작하지 않습니다: 이 사용자만 쓰는 데이터 폴더가 없습니다. 임시 폴더 " +
         core::path_utf8(platform::temp_dir()) +
         " 의 Quillmere 폴더를 이 사용자 것으로 만들 수 없습니다 (다른 계정이 그 이름을 먼저 만들었을 수 있습니다). "
         "LOCALAPPDATA 나 HOME 을 설정하고 다시 시작하세요.";
}

int node_service_mode(const Args& args) {
  const InstancePlaces places = default_instance_places();
  if (auto notice = missing_data_folder_notice(places)) {
    print_out(*notice);
    settings::service_log("[host-service] " + *notice);
    return 1;
  }
  InstanceCheck check = single_instance_check(1, "", places);
  if (!std::holds_alternative<Owner>(check)) {
    print_out("Quillmere 노드 서비스가 이 컴퓨터에서 이미 실행 중입니다");
    return 0;
  }
  // The slot stays held until the process ends.
  static std::optional<InstanceCheck> held;
  held = std::move(check);
  update::crash_guard(1, arguments_after_program(args));
  return service::service_entry([] { return service::host_service_main(node_service_deps()); },
                                [] { update::set_started_by_scm(true); });
}

int host_session_mode() {
  service::HelperDeps deps = service::real_helper_deps();
  deps.spawn_exe_watch = [] { update::spawn_helper_exe_watch(log_sink()); };
  return static_cast<int>(service::host_session_main(deps));
}

int register_start_menu_mode() {
  auto result = desktop::register_start_menu();
  print_out(result ? *result : result.error().message);
  return result ? 0 : 1;
}

void show_ui_missing_box() {
  const std::string text =
      "Quillmere 앱(quillmere_ui.exe)을 찾을 수 없습니다.\n\nQuillmere 설치 묶음의 install.cmd 로 다시 설치하세요.";
  platform::show_message_box("Quillmere", text, platform::MessageIcon::Warning);
  settings::service_log("[app] " + text);
}

int normal_start(const Args& args) {
  ui::GuiOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--screenshot") {
      if (i + 1 < args.size()) options.screenshot = core::utf8_path(args[++i]);
    } else if (arg == "--tab") {
      if (i + 1 < args.size()) options.start_tab = args[++i];
    } else if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--tray") {
      options.tray = true;
    } else if (auto peer = viewer::link_peer_id(arg)) {
      options.link_peer_id = peer;
      options.link_secret = viewer::link_secret(arg);
    }
  }

  if (options.screenshot) {
    if (auto dev_ui = update::dev_ui_executable()) {
      Args preview_args;
      if (options.start_tab) preview_args = {"--tab", *options.start_tab};
      if (preview_screenshot(*dev_ui, preview_args, *options.screenshot)) return 0;
    }
  }

  if (!options.screenshot && !options.demo) {
    const Args rest = arguments_after_program(args);
    if (auto ui_program = update::find_ui_executable()) {
      if (platform::spawn_detached(*ui_program, rest)) return 0;
    }
    if (!update::is_dev_build()) {
      show_ui_missing_box();
      return 3;
    }
    if (auto dev_ui = update::dev_ui_executable()) {
      Args dev_args = rest;
      dev_args.push_back("--preview");
      platform::SpawnOptions spawn;
      spawn.die_with_parent = true;
      if (auto pid = platform::spawn_process(*dev_ui, dev_args, spawn)) return platform::wait_process(*pid).value_or(0);
    }
  }

  // Waited for when the window has closed: no thread of ours should still run while the process
  // ends, but a PowerShell that does not end must not keep the process from ending (it goes on
  // alone and makes the shortcuts all the same; the next start looks again).
  std::optional<core::ThreadEnd> shortcuts;
  if (!options.screenshot && !options.demo) {
    const InstancePlaces places = default_instance_places();
    if (auto notice = missing_data_folder_notice(places)) {
      platform::show_message_box("Quillmere", *notice, platform::MessageIcon::Warning);
      settings::service_log("[app] " + *notice);
      return 1;
    }
    InstanceCheck check = single_instance_check(0, args.size() > 1 ? args[1] : std::string(), places);
    if (std::holds_alternative<AlreadyRunning>(check)) return 0;
    if (auto* other = std::get_if<OtherUser>(&check)) {
      options.notice = "이 컴퓨터에서는 '" + other->name +
                       "' 사용자가 Quillmere를 이미 실행하고 있습니다. 한 컴퓨터에서는 하나만 실행할 수 있습니다.";
    } else {
      options.instance_lock = std::move(std::get<Owner>(check).lock);
      update::crash_guard(0, arguments_after_program(args));
      options.crash_guarded = true;
      if (auto started = core::start_awaited(desktop::register_shortcut_thread)) shortcuts = std::move(*started);
    }
  }
  const int code = ui::run_builtin_window(std::move(options), args);
  if (shortcuts && !shortcuts->wait_for(kShortcutsEndWait))
    settings::service_log("[app] 시작 메뉴 등록이 끝나지 않아 기다리지 않고 마칩니다");
  return code;
}

}  // namespace

int run_main(const Args& args) {
  // Refer to the marker so that no build step drops it.
  [[maybe_unused]] const volatile char first_marker_byte = kLoaderMarker[0];
  update::cleanup_retired_files();

  // Table order wins over argument position; each option is an exact match of a whole argument.
  if (auto i = find_option(args, "--probe")) return host::probe_command(args, *i);
  if (find_option(args, "--install-node")) return service::install_node_service(update::node_install_roads());
  if (find_option(args, "--uninstall-node")) return service::uninstall_node_service();
  if (auto i = find_option(args, "--view")) return view_mode(args, *i);
  if (auto i = find_option(args, "--cctv-snapshot")) return cctv_snapshot_mode(args, *i);
  if (auto i = find_option(args, "--drive-connect")) return drive_connect_mode(args, *i);
  if (auto i = find_option(args, "--drive-share")) return drive_share_mode(args, *i);
  if (find_option(args, "--register-start-menu")) return register_start_menu_mode();
  if (auto i = find_option(args, "--dist-sync")) return dist_sync_mode(args, *i);
  if (find_option(args, "--update-check")) return update::update_check_mode();
  if (auto i = find_option(args, "--provision")) return provision_mode(args, *i);
  if (std::any_of(args.begin(), args.end(), selects_node_service)) return node_service_mode(args);
  if (find_option(args, "--host-session")) return host_session_mode();
  if (find_option(args, "--lock-session")) return service::lock_session_command();
  return normal_start(args);
}

int run_main(int argc, char** argv) {
  Args args(argv, argv + argc);
  hide_secret_arguments(argc, argv);
  // The update and watcher rules need the path the program started from.
  (void)platform::program_path();
#ifdef SIGPIPE  // Windows has no such signal: a write to a closed pipe or socket only fails
  // A peer or a reader of standard output that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Before any thread talks to the X server (window, tray, capture).
  platform::prepare_display_connections();
  return run_main(args);
}

}  // namespace app
