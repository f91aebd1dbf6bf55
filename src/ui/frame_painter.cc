#include "ui/frame_painter.h"

#include "ui/gl_calls.h"  // first: it sets up the GL header
#include <backends/imgui_impl_opengl3.h>

namespace ui {

// The window's picture, kept between frames in a framebuffer of its own: a frame draws only the
// part that changed into it and copies it whole to the window (whose back buffer is undefined after
// a swap). Without framebuffer objects every frame draws the window whole.
class FramePainter::Canvas {
 public:
  Canvas() = default;
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() { release(); }

  // Binds the canvas of `width` x `height` for drawing; false when there is none (then nothing is
  // bound). `fresh` is set when its pixels were lost (a new size).
  bool bind(int width, int height, bool& fresh) {
    fresh = false;
    if (broken_) return false;
    if (width != width_ || height != height_) {
      if (!load_gl_calls()) {
        broken_ = true;
        return false;
      }
      release();
      glGenTextures(1, &texture_);
      glBindTexture(GL_TEXTURE_2D, texture_);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
      glGenFramebuffers(1, &framebuffer_);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        release();
        broken_ = true;
        return false;
      }
      width_ = width;
      height_ = height;
      fresh = true;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    return true;
  }
  // Copies the canvas to the window's back buffer and binds the window again.
  void present() {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }

 private:
  void release() {
    if (framebuffer_ != 0) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &framebuffer_);
    }
    if (texture_ != 0) glDeleteTextures(1, &texture_);
    framebuffer_ = texture_ = 0;
    width_ = height_ = 0;
  }

  GLuint framebuffer_ = 0, texture_ = 0;
  int width_ = 0, height_ = 0;
  bool broken_ = false;
};

FramePainter::FramePainter(const GuiWindow& window) : gui_(window), window_(window.native()) {
  copy_ = sub_buffer_copy(window_);
  if (copy_) {
    road_ = Road::PartsOfBackBuffer;
    return;
  }
  canvas_ = new Canvas;
  road_ = Road::Canvas;
}

FramePainter::~FramePainter() { delete canvas_; }

bool FramePainter::draw(ImDrawData& data, const std::set<ImTextureID>& changed_textures,
                        const std::vector<DamageRect>& changed_areas, const float clear_rgba[4],
                        const std::function<void(const std::vector<DamageRect>&)>& before_drawing) {
  const auto [w, h] = gui_.framebuffer_size();
  parts_.clear();
  if (w <= 0 || h <= 0) return false;
  // A new size leaves the back buffer (and a canvas) undefined. A driver that sizes its buffers at
  // swaps (Mesa's software one) keeps the old ones until the next swap: one swap gets buffers of
  // the new size, which this frame then fills whole.
  if (w != width_ || h != height_) {
    damage_.reset();
    if (road_ == Road::PartsOfBackBuffer) glfwSwapBuffers(window_);
  }
  width_ = w;
  height_ = h;
  bool on_canvas = false;
  if (road_ == Road::Canvas) {
    bool fresh = false;
    on_canvas = canvas_->bind(w, h, fresh);
    if (!on_canvas) road_ = Road::Whole;
    if (fresh) damage_.reset();
  }
  std::vector<DamageRect> changed = damage_.compare(data, changed_textures, changed_areas);
  if (changed.empty()) {
    if (on_canvas) glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return false;
  }
  if (road_ == Road::Whole) changed = {DamageRect{0, 0, w, h}};
  if (before_drawing) before_drawing(changed);
  glViewport(0, 0, w, h);
  if (clear_rgba != nullptr) {
    glEnable(GL_SCISSOR_TEST);
    glClearColor(clear_rgba[0], clear_rgba[1], clear_rgba[2], clear_rgba[3]);
    for (const DamageRect& r : changed) {
      glScissor(r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
  }
  if (road_ != Road::Whole) clip_draw_data(data, changed);
  ImGui_ImplOpenGL3_RenderDrawData(&data);
  if (on_canvas) canvas_->present();
  parts_ = std::move(changed);
  return true;
}

void FramePainter::show() {
  if (road_ != Road::PartsOfBackBuffer) {
    glfwSwapBuffers(window_);
    return;
  }
  for (const DamageRect& r : parts_) copy_(r.x0, height_ - r.y1, r.x1 - r.x0, r.y1 - r.y0);
}

}  // namespace ui
