#include "ui/timers.h"

#include <algorithm>

#include "core/helpers.h"
#include "host/host_network.h"
#include "ui/frame.h"
#include "ui/host_list.h"

namespace ui {
namespace {

bool passed(const std::optional<Instant>& since, Instant now, std::chrono::milliseconds period) {
  return !since || now - *since >= period;
}

void send_heartbeat(AppState& s, Instant now) {
  s.last_heartbeat = now;
  api::HeartbeatBody body = s.svc().heartbeat_record(s.config);
  if (!s.diagnostics_started) {
    s.diagnostics_started = true;
    s.svc().start_diagnostics(s.diagnostics);
  }
  body.diag = s.diagnostics->get();
  if (s.svc().node_service_serves_screen()) body.engine_up.reset();
  (void)s.api->requests.send(api::request::Heartbeat{s.config.server_url, s.config.session_id, std::move(body)});
}

}  // namespace

void background_work(AppState& s) {
  const Instant now = s.now();
  // 1: program-changed check.
  if (!s.update_ready && now - s.handover_check_at >= kProgramCheckPeriod) {
    s.handover_check_at = now;
    if (s.svc().exe_replaced_since_start(s.exe_stamp)) {
      s.update_line = "이 컴퓨터의 Quillmere가 새 버전으로 바뀌었습니다. 다시 시작하면 적용됩니다.";
      s.update_ready = "새 버전";
      s.update_available.reset();
    }
  }
  // 2: host list.
  if (passed(s.last_host_refresh, now, std::chrono::milliseconds(s.host_refresh_ms))) {
    s.last_host_refresh = now;
    request_host_list(s);
  }
  // 3: back-off pause.
  if (s.backoff_until && now < *s.backoff_until) return;
  // 4: account refresh.
  if (now >= s.next_me_at) {
    s.next_me_at = now + std::chrono::milliseconds(core::random_refresh_delay());
    (void)s.api->requests.send(api::request::Me{s.config.server_url, s.config.session_id});
  }
  // 5: hosting engine.
  if (s.config.host_enabled) start_hosting_engine(s);
  // 6: node-service watch.
  if (passed(s.service_checked_at, now, kServiceWatchPeriod)) {
    s.service_checked_at = now;
    if (s.svc().node_service_serves_screen()) {
      host::service_owns_screen().store(true);
    } else if (host::service_owns_screen().exchange(false)) {
      s.svc().log("[host] 노드 서비스가 응답하지 않아 이 창이 다시 화면을 보냅니다");
    }
  }
  // 7: the hosting state is published every frame by publish_hosting_state.
  // 8: heartbeat.
  if (s.config.host_enabled && passed(s.last_heartbeat, now, kHeartbeatPeriod)) send_heartbeat(s, now);
}

void publish_hosting_state(AppState& s) {
  if (!s.engine_started) return;
  const settings::Config& real = hosting_config(s);
  // Signed out, this window hosts nothing: no key opens a session and the running ones end.
  const bool hosting = real.host_enabled && s.signed_in && !real.session_id.empty();
  s.hosting->store(hosting);
  s.access_keys->set(hosting ? host::access_keys(real) : std::vector<std::string>{});
}

bool hosting_now(const AppState& s) { return s.engine_started && s.hosting->load(); }

void handover_to_ui_program(AppState& s) {
  if (s.demo || s.screenshot_path || s.already_running) return;
  const Instant now = s.now();
  if (!passed(s.handover_tried_at, now, kHandoverPeriod)) return;
  s.handover_tried_at = now;
  auto program = s.svc().find_ui_executable();
  if (!program) return;
  std::vector<std::string> args;
  if (auto window = s.tk().window_state(); window && (!window->foreground || !window->visible || window->minimised))
    args.emplace_back("--tray");
  if (!s.svc().start_program(*program, args, {{"QUILLMERE_RELAUNCH", std::string("1")}})) return;
  s.svc().log("[update] Flutter 앱으로 넘깁니다: " + program->string());
  s.tk().viewport(ViewportCommand::Close);
}

void clean_run_mark(AppState& s) {
  if (s.clean_run_marked || s.demo || s.screenshot_path || s.already_running) return;
  if (s.now() - s.started_at < kCleanRunAfter) return;
  s.clean_run_marked = true;
  s.svc().mark_clean_exit();
}

void notice_fetch(AppState& s) {
  if (s.demo || s.screenshot_path) return;
  const Instant now = s.now();
  if (now < s.next_downtime_at) return;
  s.next_downtime_at = now + kNoticePeriod;
  (void)s.api->requests.send(api::request::FetchDowntime{s.config.server_url});
}

std::optional<Instant> next_timer_due(const AppState& s) {
  std::optional<Instant> due;
  auto consider = [&](Instant t) { due = due ? std::min(*due, t) : t; };
  if (s.status_expires_at) consider(*s.status_expires_at);
  if (!s.demo && !s.screenshot_path) consider(s.next_downtime_at);
  if (!s.demo && !s.screenshot_path && !s.already_running) {
    if (s.handover_tried_at) consider(*s.handover_tried_at + kHandoverPeriod);
    if (!s.clean_run_marked) consider(s.started_at + kCleanRunAfter);
  }
  if (!s.demo && s.signed_in && !s.config.session_id.empty()) {
    if (!s.update_ready) consider(s.handover_check_at + kProgramCheckPeriod);
    if (s.last_host_refresh) consider(*s.last_host_refresh + std::chrono::milliseconds(s.host_refresh_ms));
    const Instant resume = s.backoff_until.value_or(Instant{});
    auto gated = [&](Instant t) { consider(std::max(t, resume)); };
    gated(s.next_me_at);
    if (s.service_checked_at) gated(*s.service_checked_at + kServiceWatchPeriod);
    if (s.config.host_enabled && s.last_heartbeat) gated(*s.last_heartbeat + kHeartbeatPeriod);
  }
  return due;
}

}  // namespace ui
