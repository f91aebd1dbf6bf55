#include "service/node_service.h"

#include <atomic>
#include <mutex>

#include "api/heartbeat.h"
#include "api/server_move.h"
#include "core/helpers.h"
#include "core/thread_start.h"
#include "host/host_network.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/machine_wide.h"
#include "service/session_watcher.h"
#include "service/sessions.h"
#include "service/state_files.h"
#include "settings/config_store.h"
#include "settings/log.h"

namespace service {
namespace scm = platform::scm;
namespace {

constexpr std::uint32_t kErrorCallNotImplemented = 120;
constexpr int kAlreadyNewest = -1205;
// The longest the end of the process waits for a helper being created.
constexpr std::chrono::seconds kCreationWait{10};

// Ends the process at once, though never in the middle of creating a helper process: the lock is
// kept, so no creation starts after it.
[[noreturn]] void end_service_process(int code) {
  (void)helper_creation_lock().try_lock_for(kCreationWait);
  platform::exit_now(code);
}

// Set once by service_entry and service_main; read by the handler afterwards.
std::function<std::uint32_t()>& service_main_slot() {
  static std::function<std::uint32_t()> slot;
  return slot;
}
std::function<void()>& started_by_scm_hook() {
  static std::function<void()> hook;
  return hook;
}
std::atomic<std::uint32_t> status_handle{0};

scm::ServiceStatus stopped_report(std::uint32_t exit_code) {
  scm::ServiceStatus status;
  status.current_state = scm::kStopped;
  status.win32_exit_code = exit_code;
  return status;
}

void service_main() {
  if (auto& hook = started_by_scm_hook()) hook();
  auto handle = scm::register_service_ctrl_handler(kServiceName, service_control_handler);
  if (handle) status_handle.store(handle->value);
  if (handle) {
    scm::ServiceStatus running;
    running.current_state = scm::kRunning;
    running.controls_accepted = scm::kAcceptStop | scm::kAcceptShutdown;
    (void)scm::set_service_status(*handle, running);
  }
  settings::service_log("[host-service] Windows 서비스로 시작했습니다 (실패하면 Windows가 5초 뒤 다시 시작)");
  const auto& main = service_main_slot();
  const std::uint32_t code = main ? main() : 1;
  if (handle) (void)scm::set_service_status(*handle, stopped_report(code));
}

core::Clock& clock_of(core::Clock* clock) { return clock ? *clock : core::system_clock(); }

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

// Changes one setting in a load-change-save of its own; gives the value it replaced.
std::string change_setting(const NodeLoopDeps& deps, std::string settings::Config::*field, const std::string& value) {
  std::string old;
  if (!deps.update_config) return old;
  auto changed = deps.update_config([&](settings::Config& config) {
    old = config.*field;
    config.*field = value;
    return core::Status();
  });
  if (!changed) deps.log("[server] 설정을 저장하지 못했습니다: " + changed.error().message);
  return old;
}

// Starts a detached thread for the life of the process; a thread the system refuses ends it.
void start_for_life(const char* what, std::function<void()> body, const NodeLoopDeps& deps) {
  if (!body) return;
  auto thread = core::start_thread(std::move(body));
  if (!thread) {
    deps.log(std::string("[host-service] ") + what + " 스레드를 시작하지 못했습니다: " + thread.error().message);
    deps.end_process(1);
    return;
  }
  thread->detach();
}

}  // namespace

int service_entry(std::function<std::uint32_t()> main, std::function<void()> on_started_by_scm) {
  if (!service_main_slot()) service_main_slot() = std::move(main);
  started_by_scm_hook() = std::move(on_started_by_scm);
  if (scm::start_service_ctrl_dispatcher(kServiceName, [](const std::vector<std::string>&) { service_main(); }))
    return 0;
  return static_cast<int>(service_main_slot()());
}

std::uint32_t service_control_handler(std::uint32_t control) {
  if (control == scm::kControlStop || control == scm::kControlShutdown) {
    settings::service_log("[host-service] Windows가 서비스를 멈춥니다");
    if (std::uint32_t handle = status_handle.load())
      (void)scm::set_service_status(scm::StatusHandle{handle}, stopped_report(0));
    // Worker threads may be in the middle of a pass: no destructor may run under them.
    end_service_process(0);
  }
  if (control == scm::kControlInterrogate) return 0;
  return kErrorCallNotImplemented;
}

NodeLoopDeps real_node_loop_deps() {
  NodeLoopDeps deps;
  deps.load_config = [] { return settings::load_config(); };
  deps.update_config = [](const std::function<core::Status(settings::Config&)>& change) {
    return settings::update_config(change);
  };
  deps.take_pending_server_url = [] { return api::take_pending_server_url(); };
  deps.take_pending_rename = [] { return api::take_pending_rename(); };
  deps.call = [](api::ApiRequest request) { return api::api_call(std::move(request)); };
  deps.on_server_moved = [](std::string_view current, std::string_view announced, std::string_view token,
                            std::uint32_t account_id) { api::on_server_moved(current, announced, token, account_id); };
  deps.write_status = [](std::string_view text) { write_service_status(text); };
  deps.helper_alive = [] { return screen_helper_alive(); };
  deps.helper_line = [] { return screen_helper_line(); };
  deps.refresh_delay_ms = [] { return core::random_refresh_delay(); };
  deps.backoff_ms = [](std::uint32_t failures) { return core::reconnect_backoff(failures); };
  deps.log = [](const std::string& line) { settings::service_log(line); };
  deps.end_process = [](int code) { end_service_process(code); };
  return deps;
}

std::chrono::milliseconds node_loop_pass(NodeLoopState& state, const NodeLoopDeps& deps) {
  core::Clock& clock = clock_of(deps.clock);

  // Each change is a load-change-save under the settings lock, so that no window's change made
  // meanwhile is undone.
  if (auto url = deps.take_pending_server_url()) {
    const std::string old = change_setting(deps, &settings::Config::server_url, *url);
    deps.log("[server] 서버 주소 변경: " + old + " → " + *url);
  }
  if (auto name = deps.take_pending_rename()) {
    const std::string old = change_setting(deps, &settings::Config::host_name, *name);
    deps.log("[server] 컴퓨터 이름 변경: " + old + " → " + *name);
  }
  settings::Config config = deps.load_config();

  if (config.session_id.empty()) {
    deps.write_status("로그인 정보 없음 (컴퓨터 단위 설정에 세션이 없음)");
    return ms(kHeartbeatPeriod);
  }
  if (!config.host_enabled) {
    deps.write_status("호스팅 꺼짐");
    return ms(kHeartbeatPeriod);
  }

  if (!state.next_refresh || clock.now() >= *state.next_refresh) {
    state.next_refresh = clock.now() + std::chrono::milliseconds(deps.refresh_delay_ms());
    api::ApiReply reply = deps.call(api::request::Me{config.server_url, config.session_id});
    if (auto* me = std::get_if<api::reply::Me>(&reply))
      deps.on_server_moved(config.server_url, me->me.app_config.server_url, config.session_id, me->me.id);
  }

  api::HeartbeatBody body = api::heartbeat_record(config);
  body.engine_up = deps.helper_alive();
  body.screen = deps.helper_line();
  api::ApiReply reply = deps.call(api::request::Heartbeat{config.server_url, config.session_id, std::move(body)});

  if (auto* error = std::get_if<api::reply::Error>(&reply)) {
    deps.write_status("서버 연결 실패: " + error->text +
                      (error->session_expired ? " (세션 만료 — 무인 접속 다시 설치 필요)" : ""));
    ++state.failures;
    const std::uint64_t delay = deps.backoff_ms(state.failures);
    deps.log("[host-service] 하트비트 실패 (" + error->text + ")" + (error->session_expired ? " · 세션 만료" : "") +
             " · " + std::to_string(delay / 1000) + "초 뒤 다시");
    return std::chrono::milliseconds(delay);
  }
  auto* heartbeat = std::get_if<api::reply::Heartbeat>(&reply);
  if (!heartbeat) return ms(kHeartbeatPeriod);

  deps.on_server_moved(config.server_url, heartbeat->server_url, config.session_id, config.user_id);
  if (heartbeat->update_now && deps.update.check_and_update) {
    deps.log("[update] 관리자가 업데이트를 요청했습니다 · 지금 확인합니다");
    UpdateAttempt attempt = deps.update.check_and_update(config);
    if (attempt.version) {
      deps.log("[update] 새 버전 " + *attempt.version + " 설치됨 · 다시 시작합니다");
      if (deps.update.relaunch && deps.update.relaunch({"--host-service"})) deps.end_process(0);
    } else if (attempt.code == kAlreadyNewest) {
      deps.log("[update] 이미 최신 버전입니다");
    } else {
      deps.log("[update] " + attempt.error_text);
    }
  }
  if (state.failures == 0 && !state.clean_recorded) {
    if (deps.update.mark_clean_exit) deps.update.mark_clean_exit();
    state.clean_recorded = true;
  }
  deps.write_status("서버 연결 정상");
  state.failures = 0;
  return ms(kHeartbeatPeriod);
}

std::uint32_t host_service_main(const NodeLoopDeps& deps) {
  deps.log("[host-service] 시작 (하트비트 " + std::to_string(kHeartbeatPeriod.count()) + "초마다, 엔진 직접 연결 포트 " +
           std::to_string(host::kDirectPort) + ")");
  if (deps.update.set_updates_in_process) deps.update.set_updates_in_process();
  start_for_life("업데이트", deps.update.update_worker, deps);
  start_for_life("프로그램 파일 감시", deps.update.exe_watch, deps);
  start_for_life("명령 파이프", deps.update.pipe_server, deps);
  start_for_life("세션 감시", [] { session_watcher(real_watcher_deps()); }, deps);
  start_for_life("화면 도우미 실행", [] { screen_helper_launcher(real_launcher_deps()); }, deps);

  if (deps.update.clean_point_timer) deps.update.clean_point_timer();
  core::Clock& clock = clock_of(deps.clock);
  NodeLoopState state;
  while (true) clock.sleep_for(node_loop_pass(state, deps));
}

}  // namespace service
