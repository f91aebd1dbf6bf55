#include "ui/window_services.h"

#include <charconv>

#include "api/heartbeat.h"
#include "api/server_move.h"
#include "app/instance.h"
#include "app/tray.h"
#include "core/thread_start.h"
#include "desktop/url_scheme.h"
#include "host/backend_factory.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "service/machine_wide.h"
#include "settings/config_store.h"
#include "settings/log.h"
#include "ui/app_state.h"
#include "update/bundle.h"
#include "update/crash_guard.h"
#include "update/install_report.h"
#include "update/release_settings.h"
#include "update/update_workers.h"

namespace ui {
namespace {

// Starts a detached worker thread; a refusal is logged and the worker does not run.
void detached(const char* what, std::function<void()> body) {
  if (auto started = core::start_detached(std::move(body)); !started)
    settings::service_log(std::string("[app] ") + what + " 스레드를 시작하지 못했습니다: " + started.error().message);
}

// The direct-connection port of the window's host network. Test builds let a test move it
// (QUILLMERE_TEST_DIRECT_PORT), so that tests running side by side do not meet on 21190.
std::uint16_t direct_port() {
#if QM_TEST_HOOKS
  if (auto text = platform::env_text("QUILLMERE_TEST_DIRECT_PORT")) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec == std::errc() && end == text->data() + text->size() && value > 0 && value < 65536)
      return static_cast<std::uint16_t>(value);
  }
#endif
  return host::kDirectPort;
}

std::unique_ptr<host::HostNetwork> start_window_host_network(HostNetworkStart start) {
  auto devices = host::make_backend("x11");
  if (!devices) {
    settings::service_log("[host] 화면을 보낼 수 없습니다: " + devices.error().message);
    return nullptr;
  }
  host::HostNetworkOptions options;
  options.devices = std::move(devices).value();
  options.port = direct_port();
  return host::start_host_network(std::move(start.server_url), std::move(start.session_token),
                                  std::move(start.peer_id), std::move(start.host_name), std::move(start.keys),
                                  std::move(start.hosting), std::move(options));
}

}  // namespace

WindowServices real_window_services() {
  WindowServices s;
  s.start_api_worker = [](api::RepaintRequest repaint) { return api::start_api_worker(std::move(repaint)); };
  s.start_instance_listener = [](core::UniqueFd channel, core::Sender<std::string> launches,
                                 std::function<void()> on_launch) {
    app::spawn_instance_listener(std::move(channel), std::move(launches), std::move(on_launch));
  };
  s.start_tray = [](std::shared_ptr<update::MainWindowHandle> window) {
    app::spawn_tray_thread(std::move(window), program_picture());
  };
  s.end_tray = [] { app::end_tray(); };
  s.start_cctv_upload = [](std::shared_ptr<api::CctvUploadShared> shared) {
    detached("CCTV 올리기", [shared] {
      static const std::atomic<bool> never{false};
      api::cctv_upload(*shared, core::system_clock(), api::cctv_capture, never);
    });
  };
  s.start_cctv_fetch = [](std::shared_ptr<api::CctvWantedShared> shared, core::Sender<api::CctvFetchResult> results,
                          Repaint repaint) {
    detached("CCTV 받기", [shared, results = std::move(results), repaint = std::move(repaint)] {
      api::cctv_fetch(*shared, results, repaint, core::system_clock());
    });
  };
  s.start_viewer_watch = [](std::shared_ptr<std::atomic<bool>> on, core::Sender<std::set<std::string>> viewers,
                            Repaint repaint) {
    detached("원격 창 확인", [on, viewers = std::move(viewers), repaint = std::move(repaint)] {
      api::viewer_process_watch(*on, viewer::running_viewers, viewers, repaint, core::system_clock());
    });
  };
  s.start_update_worker = [](core::Sender<UpdateOutcome> outcomes, Repaint repaint) {
    detached("업데이트 확인", [outcomes = std::move(outcomes), repaint = std::move(repaint)] {
      update::ui_update_worker(outcomes, repaint);
    });
  };
  s.start_manual_update = [](core::Sender<UpdateOutcome> outcomes, ManualUpdate m, Repaint repaint) {
    detached("업데이트", [outcomes = std::move(outcomes), m = std::move(m), repaint = std::move(repaint)] {
      update::manual_update_worker(outcomes, m.install, m.server, m.channel, m.block_hash);
      repaint();
    });
  };
  s.start_diagnostics = [](std::shared_ptr<DiagnosticsSlot> slot) {
    detached("진단", [slot = std::move(slot)] { update::diagnostics_worker(slot); });
  };
  s.start_node_install = [](std::shared_ptr<InstallSlot> slot, bool on) {
    detached("무인 접속 설치", [slot = std::move(slot), on] { service::node_install_worker(slot, on); });
  };
  s.start_host_network = start_window_host_network;

  s.load_config = [] { return settings::load_config(); };
  s.load_or_create_config = [] { return settings::load_or_create_config(); };
  s.update_config = [](const std::function<void(settings::Config&)>& change) {
    return settings::update_config([&](settings::Config& c) -> core::Status {
      change(c);
      return {};
    });
  };

  s.on_server_moved = [](const std::string& current, const std::string& announced, const std::string& token,
                         std::uint32_t account_id) { api::on_server_moved(current, announced, token, account_id); };
  s.take_pending_server_url = api::take_pending_server_url;
  s.take_pending_rename = api::take_pending_rename;
  s.heartbeat_record = api::heartbeat_record;

  s.launch_viewer = [](const std::string& server, const std::string& session, const std::string& node_id,
                       const std::string& secret, const viewer::ReceiveSettings& receive, const std::string& viewer_name,
                       std::uint32_t relay_mode) {
    return viewer::launch_viewer(server, session, node_id, secret, receive, viewer_name, relay_mode);
  };
  s.register_url_scheme = desktop::register_own_url_scheme;
  s.relaunch = update::relaunch;
  s.find_ui_executable = update::find_ui_executable;
  s.start_program = [](const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) {
    platform::SpawnOptions options;
    options.env = env;
    return platform::spawn_detached(program, args, options).ok();
  };
  s.log = settings::service_log;

  s.node_service_serves_screen = [] { return service::unattended_status_text().fully_on; };
  s.machine_wide_mode = service::machine_wide_mode;
  s.unattended_status = [] { return service::unattended_status_text(); };
  s.exe_stamp = [] { return update::exe_stamp(); };
  s.exe_replaced_since_start = update::exe_replaced_since_start;
  s.mark_clean_exit = [] { update::mark_clean_exit(0); };
  return s;
}

}  // namespace ui
