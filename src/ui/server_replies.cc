#include "ui/server_replies.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/connect.h"
#include "ui/frame.h"

namespace ui {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A successful Hosts, Me or Heartbeat reply ends a back-off.
void failure_reset(AppState& s) {
  if (s.failures == 0) return;
  s.failures = 0;
  s.backoff_until.reset();
  s.status.clear();
}

void on_auth(AppState& s, const api::AuthResponse& auth) {
  s.login_busy = false;
  s.login_password.clear();
  s.login_error.clear();
  const std::string email(core::trim_white_space(s.login_email));
  (void)change_config(s, [&](settings::Config& c) {
    c.session_id = auth.session_id;
    c.user_name = auth.user_name;
    c.user_id = auth.user_id;
    c.email = email;
  });
  s.signed_in = true;
  s.last_host_refresh.reset();
  s.last_heartbeat.reset();
  (void)s.api->requests.send(api::request::Me{s.config.server_url, s.config.session_id});
  s.status = s.config.user_name + " 님, 환영합니다";
  s.status_is_error = false;
  s.status_expires_at.reset();
}

void on_hosts(AppState& s, std::vector<api::Host> hosts) {
  s.host_refresh_ms = core::host_list_interval(s.host_refresh_ms, true);
  failure_reset(s);
  s.hosts = std::move(hosts);
  s.hosts_loaded = true;
  if (auto wanted = std::exchange(s.link_peer_id, std::nullopt)) {
    auto it = std::find_if(s.hosts.begin(), s.hosts.end(), [&](const api::Host& h) { return h.peer_id == *wanted; });
    if (it != s.hosts.end()) connect_to_host(s, api::Host(*it));
    else set_status_message(s, "링크의 컴퓨터를 목록에서 찾을 수 없습니다", true);
  }
}

void on_me(AppState& s, const api::MeResponse& me) {
  failure_reset(s);
  if (!s.me_done) {
    s.me_done = true;
    (void)s.api->requests.send(api::request::FetchChangelog{s.config.server_url});
  }
  s.svc().on_server_moved(s.config.server_url, me.app_config.server_url, s.config.session_id, me.id);
  (void)change_config(s, [&](settings::Config& c) {
    c.user_name = me.name;
    c.is_admin = me.admin;
    c.user_id = me.id;
  });
  start_hosting_engine(s);
  if (auto pending = std::exchange(s.pending_connect, std::nullopt))
    connect_to_peer(s, pending->peer_id, pending->secret, pending->name);
}

void on_heartbeat(AppState& s, const api::reply::Heartbeat& hb) {
  failure_reset(s);
  s.svc().on_server_moved(s.config.server_url, hb.server_url, s.config.session_id, s.config.user_id);
  if (hb.update_now && !s.update_ready && !s.update_busy) {
    s.update_line = "관리자가 업데이트를 요청했습니다.";
    s.queued_actions.push_back(action::InstallUpdate{});
  }
  if (!s.first_heartbeat_ok) {
    s.first_heartbeat_ok = true;
    s.last_host_refresh.reset();
  }
  s.hosting_line = "온라인에 등록됨 · 30초마다 갱신 · 접속 받을 준비 완료";
}

void on_changelog(AppState& s, const std::optional<api::Changelog>& changelog) {
  if (!changelog) return;
  const std::int32_t stored = s.config.app_changelog_ver;
  if (stored == 0) {
    (void)change_config(s, [&](settings::Config& c) { c.app_changelog_ver = changelog->ver; });
    return;
  }
  if (changelog->ver != kChangelogVersion || stored >= kChangelogVersion) return;
  (void)change_config(s, [](settings::Config& c) { c.app_changelog_ver = kChangelogVersion; });
  if (!core::trim_white_space(changelog->blurb).empty())
    s.whats_new = WhatsNew{changelog->date, changelog->blurb, changelog->ver};
}

void on_downtime(AppState& s, const api::reply::Downtime& d) {
  std::visit(Overloaded{[&](const api::reply::DowntimeNotFound&) { s.downtime_notice.reset(); },
                        [](const api::reply::DowntimeFailed&) {},
                        [&](const api::Downtime& record) {
                          const std::string user = s.config.user_id ? std::to_string(s.config.user_id) : "";
                          std::visit(Overloaded{[&](const core::NoticeHidden&) { s.downtime_notice.reset(); },
                                                [](const std::string&) {},
                                                [&](const core::DowntimeNotice& n) { s.downtime_notice = n; }},
                                     core::notice_for_user(record, user));
                        }},
             d.notice);
}

void on_error(AppState& s, const api::reply::Error& e) {
  s.login_busy = false;
  if (e.session_expired) {
    (void)change_config(s, [](settings::Config& c) { c.session_id.clear(); });
    s.signed_in = false;
    s.login_focus_given = false;
    s.login_error = e.text;
    return;
  }
  if (!s.signed_in) {
    s.login_error = e.text;
    return;
  }
  switch (e.request_class) {
    case api::RequestClass::Background: {
      ++s.failures;
      const std::uint64_t delay = core::reconnect_backoff(s.failures);
      s.backoff_until = s.now() + std::chrono::milliseconds(delay);
      set_status_message(s, e.text + " · " + std::to_string(delay / 1000) + "초 뒤 다시 시도", true);
      break;
    }
    case api::RequestClass::HostList:
      s.host_refresh_ms = core::host_list_interval(s.host_refresh_ms, false);
      set_status_message(s, e.text + " · 목록은 " + std::to_string(s.host_refresh_ms / 1000) + "초 뒤 다시", true);
      break;
    case api::RequestClass::UserAction:
      set_status_message(s, e.text, true);
      break;
  }
}

}  // namespace

void handle_api_reply(AppState& s, api::ApiReply reply) {
  namespace r = api::reply;
  std::visit(Overloaded{
                 [&](r::Auth& a) { on_auth(s, a.auth); },
                 [&](r::Hosts& h) { on_hosts(s, std::move(h.hosts)); },
                 [&](r::Me& m) { on_me(s, m.me); },
                 [&](r::Heartbeat& hb) { on_heartbeat(s, hb); },
                 [&](r::HostRemoved& removed) {
                   std::erase_if(s.hosts, [&](const api::Host& h) { return h.peer_id == removed.peer_id; });
                   s.status = "목록에서 제거했습니다";
                   s.status_is_error = false;
                   s.status_expires_at.reset();
                 },
                 [&](r::NameUpdated& renamed) {
                   for (auto& h : s.hosts)
                     if (h.peer_id == renamed.peer_id) h.name = renamed.name;
                 },
                 [](r::LoggedOut&) {},
                 [](r::MachineRegistered&) {},
                 [&](r::AttemptRecorded& a) {
                   const std::string head = a.attempt_id.substr(0, std::min<std::size_t>(8, a.attempt_id.size()));
                   // Added to the connecting line, it stays that line: it goes with its viewer.
                   const bool connecting_line = s.connecting && s.connecting->text == s.status;
                   s.status = s.status + " · 제어 기록됨 (시도 ID " + head + "…)";
                   if (connecting_line) s.connecting->text = s.status;
                   s.status_is_error = false;
                   s.status_expires_at.reset();
                 },
                 [&](r::Changelog& c) { on_changelog(s, c.changelog); },
                 [&](r::Downtime& d) { on_downtime(s, d); },
                 [&](r::Error& e) { on_error(s, e); },
             },
             reply);
}

void handle_update_outcome(AppState& s, UpdateOutcome outcome) {
  s.update_busy = false;
  std::visit(Overloaded{
                 [&](outcome::Ready& r) {
                   s.update_available.reset();
                   s.update_line = "새 버전 " + r.version + " 이(가) 준비되었습니다. 다시 시작하면 적용됩니다.";
                   s.update_ready = r.version;
                 },
                 [&](outcome::Available& a) {
                   if (s.update_ready) return;
                   s.update_line =
                       "새 버전 " + a.version + " 이(가) 있습니다. '업데이트 설치'를 누르면 받아서 설치합니다.";
                   s.update_available = a.version;
                 },
                 [&](outcome::UpToDate&) {
                   s.update_available.reset();
                   if (!s.update_ready) s.update_line = "최신 버전입니다.";
                 },
                 [&](outcome::Failed& f) { s.update_line = core::level_label(f.error.code) + " " + f.error.message; },
                 [&](outcome::ServerDown& d) {
                   if (s.update_ready) return;
                   s.update_line = "업데이트 서버(" + d.host +
                                   ")가 지금 응답하지 않습니다. 서버가 꺼져 있거나 다시 시작하는 중일 수 있습니다. "
                                   "잠시 뒤 자동으로 다시 확인합니다.";
                 },
             },
             outcome);
}

}  // namespace ui
