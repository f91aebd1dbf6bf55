// The viewer window's geometry as plain arithmetic, free of the GUI toolkit: the first window
// size and place, the fit to the remote screen, where the remote image lies in the window, which
// remote pixel the pointer is on, and where the menu button, the menus and the notices go.
// Lengths are the toolkit's logical points unless a name says pixels. Sizes round half away from
// zero, positions round down.
#pragma once

#include <cstdint>
#include <optional>

#include "settings/config.h"
#include "viewer/viewer_state.h"

namespace ui {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float right() const { return x + w; }
  float bottom() const { return y + h; }
  // Edges included.
  bool contains(Vec2 p) const { return p.x >= x && p.x <= right() && p.y >= y && p.y <= bottom(); }
  Rect expanded(float by) const { return {x - by, y - by, w + 2 * by, h + 2 * by}; }
  bool operator==(const Rect&) const = default;
};

// Float to integer, toward zero, saturating at the type's ends; NaN gives 0.
std::int32_t saturate_i32(double value);
std::int64_t saturate_i64(double value);

// The viewer window as it opens: inner size and position, in points.
struct WindowPlacement {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const WindowPlacement&) const = default;
};

// The opening size and place: the requested size scaled to fit 96 % of the screen's width and
// 85 % of its height (1287 x 780 when the host keeps its own size), centred, moved 30 points
// right and down per cascade slot. `dpi` is the screen's dots per inch (none: unknown).
WindowPlacement initial_placement(viewer::Resolution requested, int screen_width_px, int screen_height_px,
                                  std::optional<int> dpi, std::uint32_t cascade_slot);

// Whether this frame fits the window to the remote size: the size is known, the window is not
// full screen, it was not fitted to this size already, and it was never fitted or it is not
// resizable.
bool needs_fit(std::uint32_t width, std::uint32_t height, bool full_screen, std::optional<viewer::Resolution> fitted,
               bool resizable);

// The window fitted to a remote screen of width x height pixels: `ppp` pixels per point (1 when
// not positive), the monitor in points (none: 1920 x 1080 pixels).
WindowPlacement fit_window(std::uint32_t width, std::uint32_t height, float ppp, std::optional<Vec2> monitor,
                           std::uint32_t cascade_slot);

// Where the remote image is drawn in the panel `area`: with `fit`, the whole screen with its
// aspect kept; without, one remote pixel per point. Centred either way.
Rect image_rect(const Rect& area, std::uint32_t width, std::uint32_t height, bool fit);

struct RemotePoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const RemotePoint&) const = default;
};

// The remote pixel under the pointer, when the pointer lies on the image (edges included, so the
// far edges give width and height themselves).
std::optional<RemotePoint> remote_pointer(const Rect& image, Vec2 pointer, std::uint32_t width, std::uint32_t height);

// Where the remote cursor's dot is drawn on the image.
Vec2 cursor_dot_position(const Rect& image, engine::RemoteCursor cursor, std::uint32_t width, std::uint32_t height);

// The menu button: 30 x 30 points, its corner at the given fractions of the window.
inline constexpr float kButtonSize = 30;
Rect button_rect(const Rect& window, Vec2 fractions);
// The fractions of the button's place while it is dragged to `corner` (pointer minus grab offset).
Vec2 dragged_fractions(const Rect& window, Vec2 corner);

// The menu button's place from the settings' overlay_button (billionths, each clamped to
// 0 .. 0.95), (0.06, 0.08) when there is none; and back, as two integers.
Vec2 button_fractions(const std::optional<settings::OverlayPosition>& stored);
settings::OverlayPosition stored_button_place(Vec2 fractions);

// The menu beside the button: to its left when the button is more than 302 points from the
// window's left edge, else to its right; level with its top.
inline constexpr float kMenuWidth = 290;
struct MenuPlace {
  Vec2 corner;
  bool to_the_left = false;
};
MenuPlace menu_place(const Rect& window, const Rect& button);
// The send-keys sub-menu (170 wide) and the resolution sub-menu (230 wide) beside the menu rect,
// on the menu's side, from the top of the row that opened them.
inline constexpr float kSendKeysWidth = 170;
inline constexpr float kResolutionWidth = 230;
Vec2 send_keys_corner(const Rect& menu, bool to_the_left, float row_top);
Vec2 resolution_corner(const Rect& window, const Rect& menu, bool to_the_left, float row_top);

// The first notice's corner: right of the button when it is shown and its place known, else at
// 6 % / 8 % of the window.
Vec2 first_notice_corner(const Rect& window, const std::optional<Rect>& shown_button);

}  // namespace ui
