#include "ui/remote_texture.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <optional>

#include "ui/draw_damage.h"
#include "ui/gui_window.h"

namespace ui {

void RemoteTexture::update(engine::RemoteScreen& screen, std::uint64_t frames) {
  take(screen, frames);
  write_whole(screen);
  upload_waiting(screen);
}

void RemoteTexture::take(engine::RemoteScreen& screen, std::uint64_t frames) {
  UploadPlan plan = take_upload(screen, texture_ != 0 ? std::optional(size_) : std::nullopt);
  uploaded_frames_ = frames;
  ++passes_;
  const viewer::Resolution now{screen.width, screen.height};
  if (plan.kind == UploadPlan::Kind::Whole && texture_ != 0 && size_ == now) {
    // The whole picture of the same size: it waits like any other part.
    plan.kind = UploadPlan::Kind::Rects;
    plan.rects = {engine::TileRect{0, 0, screen.width, screen.height}};
  }
  if (plan.kind != UploadPlan::Kind::Rects) {
    waiting_.clear();  // a whole upload writes them too
    whole_waiting_ = plan.kind == UploadPlan::Kind::Whole;
    return;
  }
  changed_.insert(changed_.end(), plan.rects.begin(), plan.rects.end());
  waiting_.insert(waiting_.end(), plan.rects.begin(), plan.rects.end());
  // Parts that wait through many frames without a drawing one become the whole picture.
  if (waiting_.size() > engine::kMaxDirtyRects) waiting_ = {engine::TileRect{0, 0, screen.width, screen.height}};
}

void RemoteTexture::write_whole(const engine::RemoteScreen& screen) {
  if (!std::exchange(whole_waiting_, false)) return;
  UploadPlan plan;
  plan.kind = UploadPlan::Kind::Whole;
  upload(plan, screen);
}

void RemoteTexture::upload_waiting(const engine::RemoteScreen& screen,
                                   const std::optional<std::vector<engine::TileRect>>& only) {
  if (waiting_.empty() || texture_ == 0) return;
  if (size_ != viewer::Resolution{screen.width, screen.height}) {
    waiting_.clear();  // the next pass uploads the new size whole
    return;
  }
  if (!only) {
    write_rects(waiting_, screen);
    waiting_.clear();
    return;
  }
  // What meets `only` is written, the rest of each part waits on (a strip across the screen under a
  // small overlay writes the overlay's width, not the screen's). Picture sides are at most
  // kMaxFrameSide, so they fit the framebuffer's rectangles.
  auto as_damage = [](const engine::TileRect& r) {
    return DamageRect{static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x + r.w),
                      static_cast<int>(r.y + r.h)};
  };
  auto as_tile = [](const DamageRect& d) {
    return engine::TileRect{static_cast<std::uint32_t>(d.x0), static_cast<std::uint32_t>(d.y0),
                            static_cast<std::uint32_t>(d.x1 - d.x0), static_cast<std::uint32_t>(d.y1 - d.y0)};
  };
  std::vector<engine::TileRect> now;
  std::vector<DamageRect> rest, next;
  for (const engine::TileRect& r : waiting_) rest.push_back(as_damage(r));
  // Each rectangle drawn takes what meets it of what is still waiting: nothing is written twice.
  for (const engine::TileRect& o : *only) {
    const DamageRect drawn = as_damage(o);
    next.clear();
    for (const DamageRect& r : rest) {
      if (const DamageRect m = meet(r, drawn); !m.empty()) now.push_back(as_tile(m));
      subtract(r, drawn, next);
    }
    rest.swap(next);
  }
  std::vector<engine::TileRect> left;
  for (const DamageRect& d : rest) left.push_back(as_tile(d));
  waiting_ = std::move(left);
  if (waiting_.size() > engine::kMaxDirtyRects) waiting_ = {engine::TileRect{0, 0, screen.width, screen.height}};
  if (!now.empty()) write_rects(now, screen);
}

void RemoteTexture::write_rects(const std::vector<engine::TileRect>& rects, const engine::RemoteScreen& screen) {
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Each rectangle straight out of the whole frame: rows are the frame's width apart.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(screen.width));
  for (const engine::TileRect& r : rects) {
    const std::uint8_t* first = screen.pixels.data() + (std::size_t{r.y} * screen.width + r.x) * 4;
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(r.x), static_cast<GLint>(r.y), static_cast<GLsizei>(r.w),
                    static_cast<GLsizei>(r.h), GL_RGBA, GL_UNSIGNED_BYTE, first);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void RemoteTexture::upload(const UploadPlan& plan, const engine::RemoteScreen& screen) {
  if (plan.kind == UploadPlan::Kind::Nothing) return;
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (plan.kind == UploadPlan::Kind::Whole) {
    if (texture_ == 0) texture_ = new_linear_texture();
    glBindTexture(GL_TEXTURE_2D, texture_);
    const auto w = static_cast<GLsizei>(screen.width), h = static_cast<GLsizei>(screen.height);
    changed_.push_back(engine::TileRect{0, 0, screen.width, screen.height});
    if (size_ == viewer::Resolution{screen.width, screen.height}) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, screen.pixels.data());
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, screen.pixels.data());
      size_ = {screen.width, screen.height};
    }
    return;
  }
  changed_.insert(changed_.end(), plan.rects.begin(), plan.rects.end());
  write_rects(plan.rects, screen);
}

}  // namespace ui
