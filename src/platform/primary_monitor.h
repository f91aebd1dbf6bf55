// The part of the screen the host shows: the primary monitor. A desktop of several monitors side
// by side is one wide X screen; the host captures, sizes, points and changes modes within the
// primary monitor's rectangle only, as a Windows host works on its primary monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace platform {

// A rectangle of the screen in root-window pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One monitor as XRandR lists it.
struct MonitorInfo {
  ScreenRect rect;
  bool primary = false;
};

// The primary monitor among `monitors` (the active ones, in XRandR's order): the one marked
// primary, else the first; the whole screen when there is none. A monitor is taken as far as it
// lies on the screen; monitors with nothing on the screen are passed over.
ScreenRect pick_primary_monitor(std::span<const MonitorInfo> monitors, const ScreenRect& screen);

// Where the primary monitor is now. Thread-safe.
class PrimaryMonitor {
 public:
  virtual ~PrimaryMonitor() = default;
  // None when the screen cannot be read (the connection to the server is lost).
  virtual std::optional<ScreenRect> rect() = 0;
  // Whether the screen's server is gone for good, asked of the connection itself (never from an
  // answer kept from before): a server that comes back is another one, to be opened anew.
  virtual bool lost() = 0;
};

// The area a capturer or an input injector works in, asked at every use; none when it cannot be
// told. An empty source stands for the whole screen.
using ScreenAreaSource = std::function<std::optional<ScreenRect>()>;

// The monitors of `display` (empty: DISPLAY) by XRandR (1.5 or later; without it, the whole
// screen), read again whenever the server reports a change of the screen or its monitors.
core::Result<std::unique_ptr<PrimaryMonitor>> open_x11_primary_monitor(const std::string& display = {});
// The Windows desktop's primary monitor.
core::Result<std::unique_ptr<PrimaryMonitor>> open_win_primary_monitor();

}  // namespace platform
