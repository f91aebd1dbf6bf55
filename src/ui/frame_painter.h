// Draws a window's frames from the toolkit's draw data over what the last frame left: only what
// changed is cleared and drawn again (DrawDamage), and only that reaches the screen where the system
// lets it. Three roads, the first the system offers:
// - Parts of the back buffer: the window is never swapped, so its back buffer always holds the whole
//   picture; each frame draws its changed parts there and copies just those to the screen
//   (GLX_MESA_copy_sub_buffer, which every Mesa driver has, also the software one of VMs).
// - Canvas: the picture lives in a framebuffer of its own; a frame draws its changed parts there,
//   then copies it whole to the back buffer (undefined after a swap) and swaps.
// - Whole: without framebuffer objects, every frame draws the window whole and swaps.
// Used on the GUI thread with the window's GL context current.
#pragma once

#include <imgui.h>

#include <functional>
#include <set>
#include <vector>

#include "ui/draw_damage.h"
#include "ui/gui_window.h"

struct GLFWwindow;

namespace ui {

class FramePainter {
 public:
  enum class Road { PartsOfBackBuffer, Canvas, Whole };

  // For `window`, which must outlive it; draws at the framebuffer size of its record.
  explicit FramePainter(const GuiWindow& window);
  ~FramePainter();
  FramePainter(const FramePainter&) = delete;
  FramePainter& operator=(const FramePainter&) = delete;

  // The next frame is drawn and shown whole: the window was uncovered, a screenshot is due, the
  // fonts' texture was made again.
  void redraw_all() { damage_.reset(); }

  // Draws the frame's changes into the back buffer (or the canvas) over `clear_rgba` (straight RGBA
  // 0..1): the commands that changed since the last frame, those that draw `changed_textures`, and
  // the framebuffer rectangles `changed_areas` (a texture that changed in part). Without a clear
  // colour nothing is cleared: the frame must cover every pixel opaquely. False when nothing
  // changed: then nothing is drawn and show() must not be called.
  // `before_drawing`, when given, gets the parts to be drawn once it is known that something is,
  // before anything is: the place to bring up to date what only a drawing frame needs.
  bool draw(ImDrawData& data, const std::set<ImTextureID>& changed_textures,
            const std::vector<DamageRect>& changed_areas, const float clear_rgba[4],
            const std::function<void(const std::vector<DamageRect>&)>& before_drawing = {});
  // After draw: the back buffer holds the whole picture (a screenshot may read it).
  // Puts what draw() changed on the screen.
  void show();

  Road road() const { return road_; }
  // Whether the next draw() draws the window whole, for a framebuffer of `width` x `height`.
  bool draws_whole(int width, int height) const {
    return road_ == Road::Whole || !damage_.known() || width != width_ || height != height_;
  }
  // The parts the last draw() changed (framebuffer pixels, rows from the top).
  const std::vector<DamageRect>& last_parts() const { return parts_; }

 private:
  class Canvas;

  const GuiWindow& gui_;
  GLFWwindow* window_;
  Road road_ = Road::Whole;
  SubBufferCopy copy_;
  Canvas* canvas_ = nullptr;  // owned; the Canvas road only
  DrawDamage damage_;
  std::vector<DamageRect> parts_;
  int width_ = 0, height_ = 0;
};

}  // namespace ui
