// The frame around the pages while signed in: the navigation panel (logo, tab bar, avatar and the
// sign-in or sign-out button) and the status bar.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

struct TabEntry {
  char32_t icon;  // beyond U+FFFF a picture, else a character of the font
  const char* label;
  std::uint8_t tab;
};
inline constexpr TabEntry kTabs[] = {{0x1F5A5, "컴퓨터", kTabComputers},
                                     {0x1F4F9, "CCTV", kTabCctv},
                                     {0x1F4E1, "호스트", kTabHost},
                                     {0x2699, "설정", kTabSettings},
                                     {0x2139, "안내", kTabGuide}};

// Inside the navigation panel (its margins already applied): the tab bar from the top, the footer
// from the bottom. A tab click changes `tab`; the sign-out button raises Logout.
void nav_panel(AppState& state, std::vector<UiAction>& actions);
// The row inside the status panel. The install link queues InstallUpdate; the restart link sets
// restart_requested; an expired status is cleared first.
void status_bar(AppState& state);

// The sign-in state text of the status bar and the colour of its dot.
std::pair<std::string, std::uint32_t> sign_in_state(const AppState& state);
// The host engine text and its colour.
std::pair<std::string, std::uint32_t> engine_state(const AppState& state);

}  // namespace ui::pages
