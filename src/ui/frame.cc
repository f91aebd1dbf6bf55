#include "ui/frame.h"

#include <cstdio>
#include <utility>

#include "viewer/links.h"
#include "core/unicode.h"
#include "platform/file_util.h"
#include "platform/picture_file.h"
#include "ui/actions.h"
#include "ui/cctv.h"
#include "ui/panels.h"
#include "ui/server_replies.h"
#include "ui/timers.h"

namespace ui {
namespace {

// Step 2: launch arguments that second starts forwarded.
void take_forwarded_links(AppState& s) {
  if (!s.link_rx) return;
  while (auto argument = s.link_rx->try_recv()) {
    s.tk().viewport(ViewportCommand::Visible);
    s.tk().viewport(ViewportCommand::NotMinimised);
    s.tk().viewport(ViewportCommand::Focus);
    auto peer = viewer::link_peer_id(*argument);
    if (!peer) continue;
    s.svc().log("[app] 링크를 받았습니다: " + *peer);
    s.link_peer_id = std::move(peer);
    s.link_secret = viewer::link_secret(*argument);
    s.tab = kTabComputers;
    s.last_host_refresh.reset();
    s.status = "링크를 이미 열려 있는 Quillmere에서 엽니다";
    s.status_is_error = false;
    s.status_expires_at.reset();
  }
}

// Steps 3 and 4: what the server-move check and heartbeat replies announced.
void take_announcements(AppState& s) {
  if (auto moved = s.svc().take_pending_server_url()) {
    (void)change_config(s, [&](settings::Config& c) { c.server_url = *moved; });
    s.last_host_refresh.reset();
    s.status = "서버가 " + *moved + " 로 옮겨서 따라갔습니다";
    s.status_is_error = false;
    s.status_expires_at.reset();
  }
  if (auto name = s.svc().take_pending_rename())
    (void)change_config(s, [&](settings::Config& c) { c.host_name = *name; });
}

void restart(AppState& s) {
  s.restart_requested = false;
  if (s.svc().relaunch(args_without_demo(s.args))) {
    s.tk().viewport(ViewportCommand::Close);
  } else {
    set_status_message(s, "새 버전을 시작하지 못했습니다. 직접 다시 실행해 주세요", true);
  }
}

void screenshot_mode(AppState& s) {
  ++s.frames;
  s.tk().request_repaint(std::chrono::milliseconds(0));
  if (s.frames >= kScreenshotFrame && !s.screenshot_taken) {
    s.screenshot_taken = true;
    s.tk().viewport(ViewportCommand::Screenshot);
  }
  auto picture = s.tk().take_screenshot();
  if (!picture) return;
  const auto& path = *s.screenshot_path;
  (void)platform::create_dirs(path.parent_path());
  if (auto saved = platform::save_picture(path, *picture); !saved)
    std::fprintf(stderr, "screenshot failed: %s\n", saved.error().message.c_str());
  s.tk().viewport(ViewportCommand::Close);
}

// When the next frame must come at the latest, without input.
void schedule_next_frame(AppState& s) {
  const bool cctv_page = s.tab == kTabCctv && s.signed_in;
  std::chrono::milliseconds wait = cctv_page ? kCctvFrame : kIdleFrame;
  if (auto due = next_timer_due(s)) {
    // Rounded up: a frame that came a little early would find nothing due and ask for another.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(*due - s.now());
    wait = std::clamp(until, std::chrono::milliseconds(0), wait);
  }
  s.tk().request_repaint(wait);
}

}  // namespace

void set_status_message(AppState& s, std::string text, bool is_error) {
  s.status = std::move(text);
  s.status_is_error = is_error;
  if (is_error) s.status_expires_at = s.now() + kErrorStatusLifetime;
  else s.status_expires_at.reset();
}

std::vector<std::string> args_without_demo(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--demo") out.push_back(args[i]);
  return out;
}

bool open_web_address(AppState& s, std::string_view address) {
  const std::string url(core::trim_white_space(address));
  const std::string lower = core::ascii_lower(url);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    if (auto opened = s.tk().open_url(url); !opened) {
      // Said where the user looks, not only in the log: no browser opened.
      s.svc().log("[app] 웹 브라우저를 열지 못했습니다: " + opened.error().message);
      set_status_message(s, "웹 브라우저를 열지 못했습니다 (" + opened.error().message + ") · 주소: " + url, true);
      return false;
    }
    return true;
  }
  std::string shown;
  for (char c : url) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  s.svc().log("[app] 웹 주소가 아니어서 열지 않았습니다: " + shown);
  return false;
}

void app_update(AppState& s) {
  // 1: beside another user's instance only the notice shows.
  if (s.already_running) {
    draw_already_running(s);
    return;
  }
  take_forwarded_links(s);
  take_announcements(s);
  // 5, 6: replies and outcomes.
  while (auto reply = s.api->replies.try_recv()) handle_api_reply(s, std::move(*reply));
  if (s.update_rx && !s.demo && !s.screenshot_path)
    while (auto outcome = s.update_rx->try_recv()) handle_update_outcome(s, std::move(*outcome));
  // 7 to 10.
  if (!s.demo && !s.config.session_id.empty() && s.signed_in) background_work(s);
  publish_hosting_state(s);
  handover_to_ui_program(s);
  clean_run_mark(s);
  notice_fetch(s);
  // 11 to 14.
  if (s.status_expires_at && s.now() >= *s.status_expires_at) {
    s.status.clear();
    s.status_expires_at.reset();
  }
  draw_notice_banner(s);
  cctv_bookkeeping(s);
  std::vector<UiAction> actions;
  draw_panels(s, actions);
  draw_windows(s, actions);
  // 15: actions; a frame that ran some draws once more at once, so their effect shows.
  const bool ran_actions = !actions.empty() || !s.queued_actions.empty();
  run_actions(s, std::move(actions));
  // 16, 17.
  if (auto text = std::exchange(s.share_link_copy, std::nullopt)) s.tk().set_clipboard(*text);
  if (s.restart_requested) restart(s);
  // 18.
  if (s.screenshot_path) return screenshot_mode(s);
  schedule_next_frame(s);
  if (ran_actions) s.tk().request_repaint(std::chrono::milliseconds(0));
}

void app_on_exit(AppState& s) {
  if (std::exchange(s.exited, true)) return;
  s.svc().end_tray();
  if (!s.demo && !s.screenshot_path && !s.already_running) s.svc().mark_clean_exit();
}

}  // namespace ui
