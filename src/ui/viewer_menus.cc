#include "ui/viewer_menus.h"

#include <algorithm>
#include <cmath>

#include "viewer/viewer_options.h"

namespace ui {
namespace {

struct CommonSize {
  std::uint32_t width, height;
  const char* aspect;
};
constexpr CommonSize kCommonSizes[] = {
    {3840, 2160, "16:9"},  {3840, 1600, "21:9"},  {3440, 1440, "21:9"}, {2560, 1600, "16:10"}, {2560, 1440, "16:9"},
    {2560, 1080, "21:9"},  {1920, 1200, "16:10"}, {1920, 1080, "16:9"}, {1680, 1050, "16:10"}, {1600, 1200, "4:3"},
    {1366, 768, "16:9"},   {1280, 1024, "5:4"},   {1280, 800, "16:10"}, {1280, 720, "16:9"},   {1024, 768, "4:3"},
};

std::string size_text(viewer::Resolution size) {
  return std::to_string(size.width) + "×" + std::to_string(size.height);
}

}  // namespace

std::string resolution_text(viewer::Resolution size) {
  if (size == viewer::Resolution{}) return "원격 그대로";
  return size_text(size);
}

std::vector<ResolutionRow> resolution_rows(int monitor_width, int monitor_height, viewer::Resolution requested) {
  viewer::Resolution monitor{1920, 1080};
  if (monitor_width > 0 && monitor_height > 0) {
    monitor = {std::min(static_cast<std::uint32_t>(monitor_width), viewer::kMaxRequestedWidth),
               std::min(static_cast<std::uint32_t>(monitor_height), viewer::kMaxRequestedHeight)};
  }
  std::vector<ResolutionRow> rows;
  rows.push_back({"원격 그대로", "", {}, false});
  rows.push_back({"내 모니터 (" + size_text(monitor) + ")", "", monitor, false});
  for (const CommonSize& c : kCommonSizes) {
    const viewer::Resolution size{c.width, c.height};
    rows.push_back({size_text(size), c.aspect, size, false});
  }
  for (ResolutionRow& row : rows) row.checked = row.size == requested;
  return rows;
}

ButtonAction update_button(ButtonDrag& drag, Vec2& fractions, const Rect& window, const Rect& button,
                           bool pressed_on_button, bool primary_down, std::optional<Vec2> pointer,
                           std::optional<Vec2> press_at) {
  if (!drag.active && pressed_on_button && (press_at || pointer)) {
    const Vec2 press = press_at ? *press_at : *pointer;
    drag = ButtonDrag{true, {press.x - button.x, press.y - button.y}, press, false};
  }
  if (!drag.active) return ButtonAction::None;
  if (pointer) {
    if (std::abs(pointer->x - drag.press.x) > 3 || std::abs(pointer->y - drag.press.y) > 3) drag.moved = true;
    if (drag.moved && window.w > 0 && window.h > 0)
      fractions = dragged_fractions(window, {pointer->x - drag.grab.x, pointer->y - drag.grab.y});
  }
  if (primary_down) return ButtonAction::None;
  const ButtonAction action = drag.moved ? ButtonAction::SavePlace : ButtonAction::ToggleMenu;
  drag = ButtonDrag{};
  return action;
}

}  // namespace ui
