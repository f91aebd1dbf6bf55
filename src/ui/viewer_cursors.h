// The local pointer icons of the viewer window: GLFW's six standard shapes and drawn ones for the
// rest, made once per window.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ui/viewer_input.h"

struct GLFWwindow;
struct GLFWcursor;

namespace ui {

// A drawn pointer icon: 24 x 24 RGBA pixels and its hot spot.
struct CursorPicture {
  int width = 24;
  int height = 24;
  int hot_x = 12;
  int hot_y = 12;
  std::vector<std::uint8_t> rgba;
};
// The drawn picture of an icon that GLFW has no standard shape for; empty for the others.
CursorPicture drawn_cursor(CursorIcon icon);

class PointerIcons {
 public:
  explicit PointerIcons(GLFWwindow* window);
  ~PointerIcons();
  PointerIcons(const PointerIcons&) = delete;
  PointerIcons& operator=(const PointerIcons&) = delete;
  // Shows the icon over the window; nothing when it is already shown.
  void show(CursorIcon icon);

 private:
  GLFWwindow* window_;
  std::array<GLFWcursor*, 14> cursors_{};
  int shown_ = -1;
};

}  // namespace ui
