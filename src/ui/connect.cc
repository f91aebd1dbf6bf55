#include "ui/connect.h"

#include <algorithm>

#include "core/helpers.h"
#include "ui/frame.h"

namespace ui {
namespace {

void info(AppState& s, std::string text) { set_status_message(s, std::move(text), false); }
void error(AppState& s, std::string text) { set_status_message(s, std::move(text), true); }

}  // namespace

std::string display_settings_summary(const viewer::ReceiveSettings& r, std::pair<int, int> monitor) {
  std::vector<std::string> parts;
  auto [mw, mh] = monitor;
  if (mw <= 0 || mh <= 0) mw = 1920, mh = 1080;
  if (r.mode == 1) {
    parts.push_back("내 모니터 " + std::to_string(std::min(mw, 8192)) + "×" + std::to_string(std::min(mh, 4320)));
  } else if (r.mode == 2 && r.width >= 640 && r.height >= 480) {
    parts.push_back(std::to_string(std::min<std::uint32_t>(r.width, 8192)) + "×" +
                    std::to_string(std::min<std::uint32_t>(r.height, 4320)));
  } else {
    parts.push_back("원격 해상도 그대로");
  }
  if (r.virtual_display) parts.push_back("가상 모니터");
  if (r.full_screen) parts.push_back("전체 화면");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

RemoteTarget remote_target(const api::Host& host, Instant now) {
  return RemoteTarget{host.peer_id, "'" + host.name + "' (" + core::name_with_id(host.user.name, host.user.id) + ")",
                      now, false};
}

void connect_to_host(AppState& s, const api::Host& host) {
  if (host.is_self) return error(s, "이 컴퓨터 자신에게는 접속할 수 없습니다");
  if (host.engine_up == false) {
    error(s, "'" + host.name +
                 "' 에 로그인한 사용자가 없어 아직 화면을 보낼 수 없습니다. 그 컴퓨터에 로그인되면 접속할 수 있습니다 "
                 "(로그인 화면 표시는 준비 중입니다)");
    s.last_host_refresh.reset();
    return;
  }
  if (!s.demo && !s.config.session_id.empty()) {
    std::string link = std::exchange(s.link_secret, std::nullopt).value_or("");
    std::string secret, access_link_id;
    if (core::is_valid_id(link)) access_link_id = std::move(link);
    else secret = std::move(link);
    (void)s.api->requests.send(api::request::RecordAttempt{s.config.server_url, s.config.session_id,
                                                           core::random_code(), host.peer_id, secret,
                                                           access_link_id});
  }
  std::string key = !host.owner_key.empty() ? host.owner_key : s.link_secret.value_or("");
  const bool launched = connect_to_peer(s, host.peer_id, key, host.name);
  if (!host.owner_key.empty() && launched) {
    info(s, "'" + host.name + "' 은(는) 내 컴퓨터라 접속 번호나 승인 없이 바로 연결합니다");
    s.connecting->text = s.status;  // this line is the connecting line: it goes with its viewer
  }
}

bool connect_to_peer(AppState& s, const std::string& peer_id, const std::string& secret, const std::string& name) {
  if (s.demo) {
    info(s, "데모: '" + name + "' 에 접속합니다");
    return false;
  }
  if (s.config.session_id.empty()) {
    s.pending_connect = PendingConnect{peer_id, secret, name};
    info(s, "로그인한 뒤 연결합니다");
    return false;
  }
  viewer::ReceiveSettings receive = s.next_receive ? *std::exchange(s.next_receive, std::nullopt)
                                                : viewer::receive_settings_from(s.config);
  const std::string viewer_name = core::name_with_id(s.config.user_name, s.config.user_id);
  auto started = s.svc().launch_viewer(s.config.server_url, s.config.session_id, peer_id, secret, receive,
                                       viewer_name, s.config.force_relay);
  if (started) {
    info(s, "'" + name + "' 에 접속하는 중… (" + display_settings_summary(receive, s.tk().monitor_size()) + ")");
    s.connecting = AppState::Connecting{viewer::viewer_node_key(peer_id), s.status, s.now()};
    return true;
  }
  error(s, started.error().message);
  return false;
}

}  // namespace ui
