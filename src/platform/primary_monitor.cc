#include "platform/primary_monitor.h"

#include <algorithm>

namespace platform {
namespace {

// The part of `r` that lies on `screen`; none when nothing does.
std::optional<ScreenRect> on_screen(const ScreenRect& r, const ScreenRect& screen) {
  const std::int64_t left = std::max<std::int64_t>(r.x, screen.x);
  const std::int64_t top = std::max<std::int64_t>(r.y, screen.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.x} + r.width, std::int64_t{screen.x} + screen.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{r.y} + r.height, std::int64_t{screen.y} + screen.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace

ScreenRect pick_primary_monitor(std::span<const MonitorInfo> monitors, const ScreenRect& screen) {
  std::optional<ScreenRect> first;
  for (const MonitorInfo& m : monitors) {
    auto visible = on_screen(m.rect, screen);
    if (!visible) continue;
    if (m.primary) return *visible;
    if (!first) first = visible;
  }
  return first.value_or(screen);
}

}  // namespace platform
