// The top-level windows of the desktop: finding a process's main window and copying its picture;
// finding a window by its title and bringing it to the front; marking a window with the node it
// shows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/picture.h"

namespace platform {

struct ProcessWindow {
  std::uint64_t id = 0;
  std::int64_t area = 0;  // outer width × height
};

// A viewable top-level window with its title.
struct TitledWindow {
  std::uint64_t id = 0;  // the client window (the one that carries the title)
  // _NET_WM_NAME, else WM_NAME, cut to 511 UTF-16 units; what does not decode becomes U+FFFD.
  std::string title;
  std::optional<std::string> node_id;  // the node a viewer window shows, when it says so
};

// One connection to the desktop, used on one thread.
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The largest visible top-level window of the process that has no owner window (dialogs and
  // other transient windows do not count), by outer area; of two equally large windows the one
  // higher in the stacking order. Nothing when the process shows no such window.
  virtual std::optional<ProcessWindow> largest_window_of_process(pid_t pid) = 0;
  // The window's picture at its current outer size, opaque. Fails for an empty, vanished or
  // unreadable window.
  virtual core::Result<RgbaPicture> capture(const ProcessWindow& window) = 0;
  // Every viewable top-level window, the top of the stacking order first.
  virtual std::vector<TitledWindow> titled_windows() = 0;
  // Maps (restores) the window, raises it, asks the window manager to activate it and gives it
  // the input focus.
  virtual core::Status bring_to_front(std::uint64_t id) = 0;
  // Marks the window with the node id it shows (a property that titled_windows reads back).
  virtual core::Status set_node_id(std::uint64_t id, std::string_view node_id) = 0;
};

// The X11 desktop of DISPLAY; windows are matched to processes by their _NET_WM_PID.
core::Result<std::unique_ptr<DesktopWindows>> open_desktop_windows();

// Lets another process bring its window to the front once this one has asked it to: Windows keeps
// the foreground for the process the user last worked with, and a second start hands that right to
// the running window before its request. X11 has no such lock: nothing to do there.
void allow_foreground_switch();

}  // namespace platform
