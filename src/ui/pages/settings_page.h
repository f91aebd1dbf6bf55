// The settings tab's page: account, the server's web pages, the server address, the connection
// mode, the default receive resolution, updates and the link scheme. It edits the settings in
// place and raises Logout, CheckUpdate, InstallUpdate, Restart and RegisterUrlScheme. GUI thread
// only.
#pragma once

#include <string_view>
#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

// Draws the seven sections. `changed` is set when the user changed the server address, the
// connection mode, the receive settings or the update mode in this frame; the central page then
// saves.
void settings_page(AppState& state, bool& changed, std::vector<UiAction>& actions);

// How often the update worker checks on a channel: "1시간" on "release", else "30초".
std::string_view update_interval_label(std::string_view channel);

// The web pages of the server, as the "웹 주소" grid lists them.
struct WebPage {
  std::string_view label;
  std::string_view path;
  std::string_view description;
};
inline constexpr WebPage kWebPages[] = {
    {"사용자 페이지", "/account", "내 컴퓨터 · 비밀번호 · 로그아웃"},
    {"관리자 콘솔", "/admin", "관리자 계정만 (처음 만든 계정)"},
    {"로그인 / 가입", "/login", ""},
    {"설치 안내", "/", ""},
};

}  // namespace ui::pages
