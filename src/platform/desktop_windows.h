// The top-level windows of other processes on the desktop: finding a process's main window and
// copying its picture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.h"
#include "platform/picture.h"

namespace platform {


struct ProcessWindow {
  std::uint64_t id = 0;
  std::int64_t area = 0;  // outer width × height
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
};

// The X11 desktop of DISPLAY; windows are matched to processes by their _NET_WM_PID.
core::Result<std::unique_ptr<DesktopWindows>> open_desktop_windows();

}  // namespace platform
