// The viewer menus' contents and the menu button's click-or-drag, free of the GUI toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/viewer_layout.h"
#include "viewer/viewer_state.h"

namespace ui {

inline constexpr char kResolutionTooltip[] =
    "해상도를 낮추면 연결이 더 부드러워집니다. 원격 컴퓨터가 지원하지 않는 해상도면 그보다 낮은 가장 가까운 "
    "해상도로 맞춥니다.";

// "원격 그대로" for 0 x 0, else "{w}×{h}".
std::string resolution_text(viewer::Resolution size);

struct ResolutionRow {
  std::string label;
  std::string aspect;  // shown at the right, empty for the first two rows
  viewer::Resolution size;
  bool checked = false;  // the requested resolution: carries "✔"
};

// "원격 그대로", "내 모니터 ({w}×{h})" with the monitor's pixels (each capped to 8192 x 4320;
// 1920 x 1080 when either is not positive), then the fifteen common sizes.
std::vector<ResolutionRow> resolution_rows(int monitor_width, int monitor_height, viewer::Resolution requested);

// The menu button between frames: a press on it starts a drag; once the pointer moved more than
// 3 points from the press it moves the button; the release saves the new place, or, when it did
// not move, counts as a click.
struct ButtonDrag {
  bool active = false;
  Vec2 grab;   // pointer minus the button's corner at the press
  Vec2 press;  // where the press was
  bool moved = false;
};

enum class ButtonAction { None, ToggleMenu, SavePlace };

// One frame of the button in the window `window`: whether the primary button went down on the
// button in this frame, whether it is held now, the pointer, and where the press happened when that
// is known (the pointer's place at the press event: a press and the moves after it may reach one
// frame together, which then sees only the pointer's last place). Moves `fractions` while dragged.
// A drag is a drag however the input is batched: a pointer more than 3 points from the press, in
// any frame up to and including the release's, makes the release save the place.
ButtonAction update_button(ButtonDrag& drag, Vec2& fractions, const Rect& window, const Rect& button,
                           bool pressed_on_button, bool primary_down, std::optional<Vec2> pointer,
                           std::optional<Vec2> press_at = std::nullopt);

}  // namespace ui
