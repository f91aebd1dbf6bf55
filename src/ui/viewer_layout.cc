#include "ui/viewer_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui {
namespace {

template <typename T>
T saturate(double value) {
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

// Centred in `room` when it is larger, then the cascade offset.
float centred(float room, float length, float offset) {
  return room > length ? offset + std::floor((room - length) / 2) : offset;
}

constexpr float kCascadeStep = 30;
constexpr float kMinWidth = 640;
constexpr float kMinHeight = 480;

}  // namespace

std::int32_t saturate_i32(double value) { return saturate<std::int32_t>(value); }
std::int64_t saturate_i64(double value) { return saturate<std::int64_t>(value); }

WindowPlacement initial_placement(viewer::Resolution requested, int screen_width_px, int screen_height_px,
                                  std::optional<int> dpi, std::uint32_t cascade_slot) {
  double scale = dpi ? *dpi / 96.0 : 1.0;
  if (!(scale >= 1)) scale = 1;
  const double sw = screen_width_px / scale;
  const double sh = screen_height_px / scale;
  const double lh = 0.85 * sh;
  double want_w = 1287, want_h = 780;
  if (requested.width != 0 || requested.height != 0) {
    const double w = requested.width, h = requested.height;
    const double f = std::min(std::fmin(0.96 * sw / w, std::max(lh, 1.0) / h), 1.0);
    want_w = std::round(w * f);
    want_h = std::round(h * f);
  }
  WindowPlacement p;
  p.width = static_cast<float>(std::min(want_w, sw));
  p.height = static_cast<float>(std::min(want_h, lh));
  const float offset = kCascadeStep * static_cast<float>(cascade_slot);
  p.x = centred(static_cast<float>(sw), p.width, offset);
  p.y = centred(static_cast<float>(sh), p.height, offset);
  return p;
}

bool needs_fit(std::uint32_t width, std::uint32_t height, bool full_screen, std::optional<viewer::Resolution> fitted,
               bool resizable) {
  if (width == 0 || height == 0 || full_screen) return false;
  if (fitted == viewer::Resolution{width, height}) return false;
  return !fitted || !resizable;
}

WindowPlacement fit_window(std::uint32_t width, std::uint32_t height, float ppp, std::optional<Vec2> monitor,
                           std::uint32_t cascade_slot) {
  if (!(ppp > 0)) ppp = 1;
  const float rw = static_cast<float>(width) / ppp, rh = static_cast<float>(height) / ppp;
  const Vec2 m = monitor.value_or(Vec2{1920 / ppp, 1080 / ppp});
  // fmin: a NaN from the height term leaves the width term.
  const float scale = std::min(std::fmin(std::max(0.85f * m.y, 1.0f) / rh, 0.96f * m.x / rw), 1.0f);
  WindowPlacement p;
  p.width = std::max(std::round(rw * scale), kMinWidth);
  p.height = std::max(std::round(rh * scale), kMinHeight);
  const float offset = static_cast<float>(cascade_slot % 8) * kCascadeStep;
  p.x = m.x > p.width ? std::floor((m.x - p.width) / 2) + offset : offset;
  p.y = m.y > p.height ? std::floor((m.y - p.height) / 2) + offset : offset;
  return p;
}

Rect image_rect(const Rect& area, std::uint32_t width, std::uint32_t height, bool fit) {
  float w = static_cast<float>(width), h = static_cast<float>(height);
  if (fit && width != 0 && height != 0) {
    w = area.w;
    h = area.w * static_cast<float>(height) / static_cast<float>(width);
    if (h > area.h) {
      w = area.h * static_cast<float>(width) / static_cast<float>(height);
      h = area.h;
    }
  }
  return {area.x + area.w / 2 - w / 2, area.y + area.h / 2 - h / 2, w, h};
}

std::optional<RemotePoint> remote_pointer(const Rect& image, Vec2 pointer, std::uint32_t width, std::uint32_t height) {
  if (!(image.w > 0 && image.h > 0) || !image.contains(pointer)) return std::nullopt;
  const double x = (static_cast<double>(pointer.x) - image.x) / image.w * width;
  const double y = (static_cast<double>(pointer.y) - image.y) / image.h * height;
  return RemotePoint{saturate_i32(x), saturate_i32(y)};
}

Vec2 cursor_dot_position(const Rect& image, engine::RemoteCursor cursor, std::uint32_t width, std::uint32_t height) {
  return {image.x + static_cast<float>(cursor.x) / static_cast<float>(width) * image.w,
          image.y + static_cast<float>(cursor.y) / static_cast<float>(height) * image.h};
}

Rect button_rect(const Rect& window, Vec2 fractions) {
  const float x = std::clamp(fractions.x * window.w, 0.0f, std::max(window.w - kButtonSize, 0.0f));
  const float y = std::clamp(fractions.y * window.h, 0.0f, std::max(window.h - kButtonSize, 0.0f));
  return {window.x + x, window.y + y, kButtonSize, kButtonSize};
}

Vec2 dragged_fractions(const Rect& window, Vec2 corner) {
  const float x = std::clamp(corner.x - window.x, 0.0f, std::max(window.w - kButtonSize, 0.0f));
  const float y = std::clamp(corner.y - window.y, 0.0f, std::max(window.h - kButtonSize, 0.0f));
  return {x / window.w, y / window.h};
}

Vec2 button_fractions(const std::optional<settings::OverlayPosition>& stored) {
  if (!stored) return {0.06f, 0.08f};
  auto fraction = [](std::int64_t billionths) {
    return std::clamp(static_cast<float>(static_cast<double>(billionths) / 1e9), 0.0f, 0.95f);
  };
  return {fraction((*stored)[0]), fraction((*stored)[1])};
}

settings::OverlayPosition stored_button_place(Vec2 fractions) {
  return {saturate_i64(static_cast<double>(fractions.x) * 1e9), saturate_i64(static_cast<double>(fractions.y) * 1e9)};
}

MenuPlace menu_place(const Rect& window, const Rect& button) {
  if (button.x - window.x > 302) return {{button.x - 8 - kMenuWidth, button.y}, true};
  return {{button.right() + 8, button.y}, false};
}

Vec2 send_keys_corner(const Rect& menu, bool to_the_left, float row_top) {
  return {to_the_left ? menu.x - 4 - kSendKeysWidth : menu.right() + 4, row_top - 6};
}

Vec2 resolution_corner(const Rect& window, const Rect& menu, bool to_the_left, float row_top) {
  const float top = std::max(std::min(row_top - 6, window.bottom() - 556 - 8), window.y + 4);
  return {to_the_left ? menu.x - 4 - kResolutionWidth : menu.right() + 4, top};
}

Vec2 first_notice_corner(const Rect& window, const std::optional<Rect>& shown_button) {
  if (shown_button) return {shown_button->right() + 15, shown_button->y};
  return {window.x + 0.06f * window.w, window.y + 0.08f * window.h};
}

}  // namespace ui
