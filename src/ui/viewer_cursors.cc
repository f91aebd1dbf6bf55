#include "ui/viewer_cursors.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// A small canvas: strokes are black with a white rim, so they show on any background.
struct Canvas {
  CursorPicture picture;
  Canvas(int hot_x, int hot_y) {
    picture.hot_x = hot_x;
    picture.hot_y = hot_y;
    picture.rgba.assign(static_cast<std::size_t>(picture.width * picture.height) * 4, 0);
  }
  void dot(int x, int y, std::uint8_t value, bool keep_black) {
    if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
    std::uint8_t* p = &picture.rgba[static_cast<std::size_t>(y * picture.width + x) * 4];
    if (keep_black && p[3] == 255 && p[0] == 0) return;
    p[0] = p[1] = p[2] = value;
    p[3] = 255;
  }
  template <typename F>
  void each_point(float x0, float y0, float x1, float y1, F f) {
    const int steps = static_cast<int>(std::max(std::abs(x1 - x0), std::abs(y1 - y0))) * 2 + 1;
    for (int i = 0; i <= steps; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(steps);
      f(static_cast<int>(std::lround(x0 + (x1 - x0) * t)), static_cast<int>(std::lround(y0 + (y1 - y0) * t)));
    }
  }
  void rim(float x0, float y0, float x1, float y1) {
    each_point(x0, y0, x1, y1, [&](int x, int y) {
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) dot(x + dx, y + dy, 255, true);
    });
  }
  void ink(float x0, float y0, float x1, float y1) {
    each_point(x0, y0, x1, y1, [&](int x, int y) { dot(x, y, 0, false); });
  }
  // Every line with its rim first, then all of them in black.
  void lines(std::initializer_list<std::array<float, 4>> segments) {
    for (const auto& s : segments) rim(s[0], s[1], s[2], s[3]);
    for (const auto& s : segments) ink(s[0], s[1], s[2], s[3]);
  }
};

CursorPicture hourglass(int ox, int oy, float size, Canvas canvas) {
  const float x0 = static_cast<float>(ox), y0 = static_cast<float>(oy), x1 = x0 + size * 0.75f, y1 = y0 + size;
  canvas.lines({{x0, y0, x1, y0}, {x0, y1, x1, y1}, {x0, y0, x1, y1}, {x1, y0, x0, y1}});
  return canvas.picture;
}

}  // namespace

CursorPicture drawn_cursor(CursorIcon icon) {
  switch (icon) {
    case CursorIcon::Wait: return hourglass(7, 4, 16, Canvas(12, 12));
    case CursorIcon::Progress: {
      Canvas c(2, 2);
      c.lines({{2, 2, 2, 17}, {2, 2, 13, 13}, {2, 17, 6, 13}, {6, 13, 13, 13}});
      return hourglass(15, 13, 9, c);
    }
    case CursorIcon::ResizeNwSe: {
      Canvas c(12, 12);
      c.lines({{5, 5, 19, 19}, {5, 5, 10, 5}, {5, 5, 5, 10}, {19, 19, 14, 19}, {19, 19, 19, 14}});
      return c.picture;
    }
    case CursorIcon::ResizeNeSw: {
      Canvas c(12, 12);
      c.lines({{19, 5, 5, 19}, {19, 5, 14, 5}, {19, 5, 19, 10}, {5, 19, 10, 19}, {5, 19, 5, 14}});
      return c.picture;
    }
    case CursorIcon::Move: {
      Canvas c(12, 12);
      c.lines({{12, 3, 12, 21}, {3, 12, 21, 12}, {12, 3, 9, 6}, {12, 3, 15, 6}, {12, 21, 9, 18}, {12, 21, 15, 18},
               {3, 12, 6, 9}, {3, 12, 6, 15}, {21, 12, 18, 9}, {21, 12, 18, 15}});
      return c.picture;
    }
    case CursorIcon::NotAllowed: {
      Canvas c(12, 12);
      for (int i = 0; i < 48; ++i) {
        const float a0 = static_cast<float>(i) * 6.2832f / 48, a1 = static_cast<float>(i + 1) * 6.2832f / 48;
        c.rim(12 + 8 * std::cos(a0), 12 + 8 * std::sin(a0), 12 + 8 * std::cos(a1), 12 + 8 * std::sin(a1));
      }
      c.rim(6.5f, 17.5f, 17.5f, 6.5f);
      for (int i = 0; i < 48; ++i) {
        const float a0 = static_cast<float>(i) * 6.2832f / 48, a1 = static_cast<float>(i + 1) * 6.2832f / 48;
        c.ink(12 + 8 * std::cos(a0), 12 + 8 * std::sin(a0), 12 + 8 * std::cos(a1), 12 + 8 * std::sin(a1));
      }
      c.ink(6.5f, 17.5f, 17.5f, 6.5f);
      return c.picture;
    }
    case CursorIcon::Grabbing: {
      // A closed hand: the knuckles over the palm.
      Canvas c(12, 12);
      c.lines({{6, 9, 18, 9}, {6, 9, 6, 18}, {18, 9, 18, 18}, {6, 18, 18, 18}, {9, 6, 9, 9}, {12, 6, 12, 9},
               {15, 6, 15, 9}, {9, 6, 15, 6}, {6, 12, 3, 12}});
      return c.picture;
    }
    default: return {};
  }
}

PointerIcons::PointerIcons(GLFWwindow* window) : window_(window) {
  auto standard = [&](CursorIcon icon, int shape) { cursors_[static_cast<std::size_t>(icon)] = glfwCreateStandardCursor(shape); };
  standard(CursorIcon::Arrow, GLFW_ARROW_CURSOR);
  standard(CursorIcon::Text, GLFW_IBEAM_CURSOR);
  standard(CursorIcon::PointingHand, GLFW_HAND_CURSOR);
  standard(CursorIcon::Crosshair, GLFW_CROSSHAIR_CURSOR);
  standard(CursorIcon::ResizeHorizontal, GLFW_HRESIZE_CURSOR);
  standard(CursorIcon::ResizeVertical, GLFW_VRESIZE_CURSOR);
  for (CursorIcon icon : {CursorIcon::Wait, CursorIcon::Progress, CursorIcon::ResizeNwSe, CursorIcon::ResizeNeSw,
                          CursorIcon::Move, CursorIcon::NotAllowed, CursorIcon::Grabbing}) {
    CursorPicture p = drawn_cursor(icon);
    GLFWimage image{p.width, p.height, p.rgba.data()};
    cursors_[static_cast<std::size_t>(icon)] = glfwCreateCursor(&image, p.hot_x, p.hot_y);
  }
}

PointerIcons::~PointerIcons() {
  for (GLFWcursor* c : cursors_)
    if (c) glfwDestroyCursor(c);
}

void PointerIcons::show(CursorIcon icon) {
  const int index = static_cast<int>(icon);
  if (index == shown_) return;
  shown_ = index;
  if (icon == CursorIcon::Hidden) {
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    return;
  }
  glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
  glfwSetCursor(window_, cursors_[static_cast<std::size_t>(index)]);
}

}  // namespace ui
