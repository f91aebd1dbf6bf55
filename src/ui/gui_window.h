// The pieces every window of the program shares on top of GLFW, Dear ImGui and OpenGL 3: opening
// a native window with its GUI context, the frame's begin and end, the fonts and the logo texture.
// GLFW runs on the main thread only; every function here is called on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/tray_shell.h"

struct GLFWwindow;
struct ImFont;

namespace ui {

struct GuiWindowOptions {
  std::string app_name;  // the window's class (WM_CLASS)
  std::string title;
  std::optional<std::pair<float, float>> position;  // inner top-left, in points
  float width = 800;                                 // inner size, in points
  float height = 600;
  std::optional<std::pair<float, float>> min_size;
  bool full_screen = false;
  bool resizable = true;
  bool visible = true;
};

// One native window with its own GUI context, current on this thread. Its end shuts the GUI down
// and ends GLFW.
class GuiWindow {
 public:
  // Fails with GLFW's description when no window can be opened (no display, no OpenGL 3).
  static core::Result<std::unique_ptr<GuiWindow>> open(const GuiWindowOptions& options);
  ~GuiWindow();
  GuiWindow(const GuiWindow&) = delete;
  GuiWindow& operator=(const GuiWindow&) = delete;

  GLFWwindow* native() const { return window_; }
  // Pixels per point of the screen the window opened on (at least 1 when unknown).
  float pixels_per_point() const { return ppp_; }
  // Starts a GUI frame: the window's size and the pointer in points.
  void begin_frame();
  // Draws the frame over the clear colour (straight RGBA 0..1) and shows it.
  void end_frame(const float clear_rgba[4]);

 private:
  GuiWindow() = default;
  GLFWwindow* window_ = nullptr;
  float ppp_ = 1;
};

// The X11 window of a GLFW window.
std::uint64_t native_window_id(GLFWwindow* window);

// The program's fonts in the current GUI context: NanumGothic as "hangul" at the body size (all of
// Korean) and at the sizes the windows use (the glyphs of `texts` and of Latin text), with the
// symbols ⛶ ⌨ ⏏ ✔ ▶ ⚠ ☰ merged in from Symbola, and a bold heading. Installing them a second time
// changes nothing. Without the font files the toolkit's own font serves.
void install_fonts(float pixels_per_point, const std::vector<std::string>& texts = {});
inline constexpr float kBodySize = 12.5f;
inline constexpr float kHeadingSize = 18.0f;
// The font baked nearest to `size` points (11, 12.5, 14.5, 16 or 18); the heading.
ImFont* font_at(float size);
ImFont* heading_font();

// The program's logo as the texture "logo" (made on first use, kept for the process's life), as
// the toolkit's texture id; none when it cannot be decoded.
std::optional<void*> load_logo_texture();

// A new 2D texture, bound: linear filtering both ways, clamped to its edges, no mipmaps.
unsigned new_linear_texture();

// Decoded RGBA pixels of the program's own 64x64 icon; empty when it cannot be decoded.
platform::TrayPicture program_icon();

}  // namespace ui
