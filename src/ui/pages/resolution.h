// The receive-resolution picker (the settings page's defaults and the dialog) and the dialog
// "'{}' 해상도 골라 접속" that picks the settings of one connection.
#pragma once

#include <cstdint>
#include <utility>

#include "viewer/links.h"
#include "ui/app_state.h"

namespace ui::pages {

struct ResolutionPreset {
  std::uint32_t width;
  std::uint32_t height;
  const char* label;
};
inline constexpr ResolutionPreset kResolutionPresets[] = {
    {3840, 2160, "16:9"},  {3840, 1600, "21:9"},  {3440, 1440, "21:9"}, {2560, 1600, "16:10"}, {2560, 1440, "16:9"},
    {2560, 1080, "21:9"},  {1920, 1200, "16:10"}, {1920, 1080, "16:9"}, {1680, 1050, "16:10"}, {1600, 1200, "4:3"},
    {1366, 768, "16:9"},   {1280, 1024, "5:4"},   {1280, 800, "16:10"}, {1280, 720, "16:9"},   {1024, 768, "4:3"}};

// The primary monitor's size; 1920 x 1080 when a side is 0 or less.
std::pair<int, int> monitor_or_default(std::pair<int, int> reported);

// Edits `settings` in place; true when the user changed anything in this frame.
bool receive_resolution_picker(AppState& state, viewer::ReceiveSettings& settings);

struct ResolutionChoice {
  bool connect = false;
  bool save_as_default = false;
};
// The dialog's content: the picker and the two buttons.
ResolutionChoice resolution_dialog(AppState& state, viewer::ReceiveSettings& settings);

// Draws the open dialog window (while `resolution_dialog` is set) and carries out its outcome:
// a connect (the save button first stores the seven receive keys) sets next_receive and raises
// ConnectControl on the CCTV tab, else Connect; closing the window drops the dialog.
void resolution_dialog_window(AppState& state, std::vector<UiAction>& actions);

}  // namespace ui::pages
