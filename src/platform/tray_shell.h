// The notification-area icon of the process, with the hidden window that owns it, its popup menu
// and its event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/picture.h"

namespace platform {

// The icon's picture; empty (0 × 0) for an icon without a picture.
using TrayPicture = RgbaPicture;

enum class TrayEvent {
  LeftButtonUp,    // the left button was released over the icon
  RightButtonUp,   // the right button was released over the icon
  ShellRestarted,  // a notification area (re)appeared: the icon must be added again
  Timer,           // the periodic tick of run()
  CloseAsked,      // the system asked the tray's own window to close: a request to end the program
                   // (Windows' taskkill without /f asks every window of the process)
};

struct TrayMenuItem {
  std::uint32_t id = 0;
  std::string text;  // UTF-8
  bool checked = false;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The notification icon on the screen, as edges in root-window pixels.
struct IconRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Created on the tray thread and used only there, except delete_icon and quit, which are safe from
// any thread (they are queued to the tray thread's loop).
class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // Adds the icon with its picture and tooltip (UTF-8). Fails when no notification area takes it,
  // with the log's words for it on this system; the caller adds it again on ShellRestarted.
  virtual core::Status add_icon(const TrayPicture& picture, std::string_view tooltip) = 0;
  // Removes the icon. Safe from any thread.
  virtual void delete_icon() = 0;
  // True while a notification area shows the icon.
  virtual bool icon_shown() = 0;
  // The icon's rectangle on the screen, when the shell can tell.
  virtual std::optional<IconRect> icon_rect() = 0;
  virtual ScreenPoint cursor_position() = 0;
  // Shows a popup menu with its corner at `at` (moved to stay on the screen) and blocks until an
  // item is chosen (its id) or the menu is dismissed (0). Fails when the menu cannot be shown.
  virtual core::Result<std::uint32_t> track_menu(const std::vector<TrayMenuItem>& items, ScreenPoint at) = 0;
  // The longest time between the two clicks of a double click.
  virtual std::chrono::milliseconds double_click_time() = 0;
  // Delivers the icon's events, and a Timer event every `period`, to `handler` on the calling
  // thread until quit() is called.
  virtual void run(const std::function<void(TrayEvent)>& handler, std::chrono::milliseconds period) = 0;
  // Ends run(), also while a menu is open or after the system took the shell's window away; a quit
  // before run() makes run() return at once. Safe from any thread.
  virtual void quit() = 0;
};

// The shell of this desktop: an X11 window that docks into the freedesktop system tray when a tray
// manager runs. Fails when the display cannot be opened.
core::Result<std::unique_ptr<TrayShell>> create_tray_shell();

}  // namespace platform
