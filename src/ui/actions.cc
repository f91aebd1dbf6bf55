#include "ui/actions.h"

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/connect.h"
#include "ui/frame.h"
#include "ui/host_list.h"

namespace ui {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void info(AppState& s, std::string text, std::optional<std::chrono::milliseconds> expiry = std::nullopt) {
  s.status = std::move(text);
  s.status_is_error = false;
  s.status_expires_at.reset();
  if (expiry) s.status_expires_at = s.now() + *expiry;
}

void connect_control(AppState& s, const api::Host& host) {
  if (s.remote_targets.count(host.peer_id)) {
    info(s, "'" + host.name + "' 은(는) 이미 접속 모드입니다. 열린 원격 창에서 제어하세요");
    return;
  }
  connect_to_host(s, host);
  if (host.is_self || !host.online) return;
  if (host.engine_up == false) return;
  s.remote_targets[host.peer_id] = remote_target(host, s.now());
  s.cctv_single.reset();
}

void remove_host(AppState& s, const std::string& peer_id) {
  if (peer_id == s.config.peer_id) (void)change_config(s, [](settings::Config& c) { c.host_enabled = false; });
  if (s.demo) {
    std::erase_if(s.hosts, [&](const api::Host& h) { return h.peer_id == peer_id; });
    return;
  }
  (void)s.api->requests.send(api::request::RemoveHost{s.config.server_url, s.config.session_id, peer_id});
}

void logout(AppState& s) {
  if (!s.demo && !s.config.session_id.empty())
    (void)s.api->requests.send(api::request::Logout{s.config.server_url, s.config.session_id});
  (void)change_config(s, [](settings::Config& c) {
    c.session_id.clear();
    c.is_admin = false;
  });
  leave_demo(s);
  s.hosts.clear();
  s.hosts_loaded = false;
  s.signed_in = false;
  s.login_focus_given = false;
}

void create_share_link(AppState& s) {
  const std::string previous = s.config.share_secret;
  const std::string secret = core::new_share_secret();
  auto saved = change_config(s, [&](settings::Config& c) { c.share_secret = secret; });
  if (!saved) {
    // The link would stop working at the next start: take the secret back and say why.
    s.config.share_secret = previous;
    set_status_message(s, save_failed_text(saved.error()), true);
    return;
  }
  s.last_heartbeat.reset();
  s.share_link_copy = core::share_link(s.config.server_url, s.config.peer_id, secret);
  info(s, "공유 링크를 만들어 클립보드에 복사했습니다. 접속하게 할 사람에게 보내세요.", kErrorStatusLifetime);
}

void stop_share_link(AppState& s) {
  auto saved = change_config(s, [](settings::Config& c) { c.share_secret.clear(); });
  s.last_heartbeat.reset();
  // This window stops accepting the old secret either way (the key list follows the record).
  if (!saved) return set_status_message(s, save_failed_text(saved.error()), true);
  info(s, "공유 링크를 무효로 만들었습니다.", std::chrono::milliseconds(5000));
}

void update_check(AppState& s, bool install) {
  if (s.demo || !s.update_tx) {
    s.update_line = "체험 모드에서는 업데이트를 확인하지 않습니다.";
    return;
  }
  s.update_busy = true;
  s.update_line = install ? "새 버전을 받아 확인하는 중…" : "업데이트를 확인하는 중…";
  s.svc().start_manual_update(
      *s.update_tx, ManualUpdate{s.config.server_url, s.config.update_channel, s.config.update_block_hash, install},
      s.tk().repaint_from_any_thread());
}

}  // namespace

std::string save_failed_text(const core::Error& error) { return "설정을 저장하지 못했습니다: " + error.message; }

void run_action(AppState& s, UiAction a) {
  std::visit(Overloaded{
                 [&](action::Connect& c) { connect_to_host(s, c.host); },
                 [&](action::ConnectControl& c) { connect_control(s, c.host); },
                 [&](action::ChooseResolution& c) {
                   s.resolution_dialog = ResolutionDialog{std::move(c.host), viewer::receive_settings_from(s.config)};
                 },
                 [&](action::RemoveHost& r) { remove_host(s, r.peer_id); },
                 [&](action::Refresh&) {
                   s.backoff_until.reset();
                   s.last_host_refresh = s.now();
                   request_host_list(s);
                   info(s, "목록을 새로 고쳤습니다");
                 },
                 [&](action::ConnectById&) {
                   const std::string id(core::trim_white_space(s.connect_id));
                   connect_to_peer(s, id, s.connect_password, id);
                 },
                 [&](action::Logout&) { logout(s); },
                 [&](action::RegisterUrlScheme&) {
                   if (auto r = s.svc().register_url_scheme(); r)
                     info(s, "quillmere:// 링크를 등록했습니다. 설치 웹의 '접속' 버튼이 이 앱을 엽니다");
                   else
                     set_status_message(s, r.error().message, true);
                 },
                 [&](action::CreateShareLink&) { create_share_link(s); },
                 [&](action::StopShareLink&) { stop_share_link(s); },
                 [&](action::CheckUpdate&) { update_check(s, false); },
                 [&](action::InstallUpdate&) { update_check(s, true); },
                 [&](action::Restart&) { s.restart_requested = true; },
             },
             a);
}

void run_actions(AppState& s, std::vector<UiAction> frame_actions) {
  for (auto& a : s.queued_actions) frame_actions.push_back(std::move(a));
  s.queued_actions.clear();
  for (auto& a : frame_actions) run_action(s, std::move(a));
}

}  // namespace ui
