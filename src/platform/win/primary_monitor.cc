#include "platform/primary_monitor.h"

#include "platform/win/win_util.h"

namespace platform {
namespace {

// The primary monitor's top left is the virtual screen's origin; its size is the system's.
class WinPrimaryMonitor : public PrimaryMonitor {
 public:
  std::optional<ScreenRect> rect() override {
    const POINT origin{0, 0};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info)) return std::nullopt;
    const RECT& r = info.rcMonitor;
    return ScreenRect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left),
                      static_cast<std::uint32_t>(r.bottom - r.top)};
  }
  // The desktop's monitors are the system's, which never goes away under the process.
  bool lost() override { return false; }
};

}  // namespace

core::Result<std::unique_ptr<PrimaryMonitor>> open_win_primary_monitor() {
  return std::unique_ptr<PrimaryMonitor>(std::make_unique<WinPrimaryMonitor>());
}

}  // namespace platform
