// The notification-area icon of the built-in main window: brings the window back, offers the menu
// (open, start with the computer, restart, quit) and takes a minimised window off the taskbar.
// It runs on a thread of its own and reaches the main window only through the window cells.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/window_cells.h"
#include "core/clock.h"
#include "platform/tray_shell.h"
#include "update/main_window_cell.h"

namespace app {

inline constexpr std::uint32_t kMenuOpen = 1000;
inline constexpr std::uint32_t kMenuAutostart = 1001;
inline constexpr std::uint32_t kMenuRestart = 1002;
inline constexpr std::uint32_t kMenuQuit = 1003;
// How often a minimised main window is looked for and taken off the taskbar.
inline constexpr std::chrono::milliseconds kTrayTimerPeriod{250};
// How long the main window's exit waits for the tray thread. Asked to end, its loop ends at once;
// the limit is for a thread held up elsewhere (a call into the shell that does not return), which
// must not keep the process from ending.
inline constexpr std::chrono::seconds kTrayEndWait{3};
// The tooltip field of the notification area holds 128 UTF-16 units with the terminating zero.
inline constexpr std::size_t kTooltipMaxUnits = 127;

// "Quillmere " and the build label, cut at a character boundary to at most 127 UTF-16 units.
std::string tray_tooltip(std::string_view build_label);

// The hidden tray window's behaviour. Lives on the tray thread; `shell` must outlive it.
class TrayWindow {
 public:
  TrayWindow(platform::TrayShell& shell, platform::TrayPicture picture, std::string tooltip, core::Clock& clock,
             std::function<bool()> relaunch);

  // Adds the notification icon (at start and after the notification area restarts); a failure is
  // logged and otherwise left until the next restart of the notification area.
  void tray_icon_update();
  // Handles one event of the shell.
  void tray_window_proc(platform::TrayEvent event);

 private:
  void on_left_click();
  void on_popup_menu();
  void toggle_autostart();

  platform::TrayShell& shell_;
  platform::TrayPicture picture_;
  std::string tooltip_;
  core::Clock& clock_;
  std::function<bool()> relaunch_;
};

// Records the time of this show and shows, restores and raises the main window; does nothing while
// no main window is set. Safe from any thread.
void show_main_window(core::Clock& clock = core::system_clock());

// Stores the main window in its cell and, on the first call with a window, starts the tray thread
// with the icon's picture (end_tray waits for its end). Later calls only replace the stored window;
// an empty handle does nothing. Called by the main window once at its start, when this process holds
// the instance lock.
void spawn_tray_thread(std::shared_ptr<update::MainWindowHandle> main_window, platform::TrayPicture picture);

// The tray thread's body: creates the shell, publishes it in the tray cell, adds the icon and runs
// the loop until end_tray.
void tray_thread(platform::TrayPicture picture);

// The main window's exit hook: takes the shell out of the tray cell and, when it was there, removes
// the icon and ends the tray thread's loop; then waits up to `wait` for the tray thread to end
// (logged when it does not). A tray thread that had not published its shell yet ends without
// showing an icon.
void end_tray(std::chrono::milliseconds wait = kTrayEndWait);

}  // namespace app
