// The panels of one frame: notice banner, navigation, status bar, central page or sign-in page,
// the what's-new window and the receive-resolution dialog. The pages themselves are drawn as
// placeholders at their sizes, fills and margins.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui {

// Panel sizes and fills.
inline constexpr float kNavigationWidth = 84;
inline constexpr float kStatusBarHeight = 34;

void draw_already_running(AppState& state);
void draw_notice_banner(AppState& state);
// Navigation, status bar and central page (or the sign-in page); pages add to `actions`.
void draw_panels(AppState& state, std::vector<UiAction>& actions);
// What's-new window and the receive-resolution dialog (only while signed in).
void draw_windows(AppState& state, std::vector<UiAction>& actions);

}  // namespace ui
