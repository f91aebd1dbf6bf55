// The main window's frame: what runs, in which order, every frame (app_update), the exit hook, the
// status line and the rules for a restart and for opening web pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/app_state.h"

namespace ui {

// Within this time the next frame comes without input (half of it on the CCTV page).
inline constexpr std::chrono::milliseconds kIdleFrame{1000};
inline constexpr std::chrono::milliseconds kCctvFrame{500};
inline constexpr std::chrono::milliseconds kErrorStatusLifetime{10'000};
inline constexpr std::uint32_t kScreenshotFrame = 120;

// One frame; an ImGui frame must be open (between NewFrame and Render).
void app_update(AppState& state);
// When the window closes, or earlier when the user's session ends (the system may end the process
// before the window could close); only the first call does anything.
void app_on_exit(AppState& state);

// Replaces the status line; an error expires 10 s after it was set, other texts stay.
void set_status_message(AppState& state, std::string text, bool is_error);

// The arguments for a restart: the program path left out, every "--demo" removed.
std::vector<std::string> args_without_demo(const std::vector<std::string>& args);

// Opens a web address: only http:// and https:// addresses (ASCII letter case ignored, after
// trimming); anything else is not opened and an "[app]" log line names it. True when opened.
bool open_web_address(AppState& state, std::string_view address);

}  // namespace ui
