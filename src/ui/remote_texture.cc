#include "ui/remote_texture.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <optional>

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

void RemoteTexture::upload_waiting(const engine::RemoteScreen& screen, std::optional<engine::TileRect> only) {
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
  // small overlay writes the overlay's width, not the screen's).
  const std::uint64_t ox1 = std::uint64_t{only->x} + only->w, oy1 = std::uint64_t{only->y} + only->h;
  std::vector<engine::TileRect> now, left;
  for (const engine::TileRect& r : waiting_) {
    const std::uint64_t rx1 = std::uint64_t{r.x} + r.w, ry1 = std::uint64_t{r.y} + r.h;
    const std::uint32_t x0 = std::max(r.x, only->x), y0 = std::max(r.y, only->y);
    const auto x1 = static_cast<std::uint32_t>(std::min(rx1, ox1)), y1 = static_cast<std::uint32_t>(std::min(ry1, oy1));
    if (x0 >= x1 || y0 >= y1) {
      left.push_back(r);
      continue;
    }
    now.push_back({x0, y0, x1 - x0, y1 - y0});
    if (r.y < y0) left.push_back({r.x, r.y, r.w, y0 - r.y});                                   // above
    if (y1 < ry1) left.push_back({r.x, y1, r.w, static_cast<std::uint32_t>(ry1 - y1)});         // below
    if (r.x < x0) left.push_back({r.x, y0, x0 - r.x, y1 - y0});                                // beside, left
    if (x1 < rx1) left.push_back({x1, y0, static_cast<std::uint32_t>(rx1 - x1), y1 - y0});     // beside, right
  }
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
