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
  auto meets = [&](const engine::TileRect& r) {
    return r.x < only->x + only->w && only->x < r.x + r.w && r.y < only->y + only->h && only->y < r.y + r.h;
  };
  std::vector<engine::TileRect> now;
  std::erase_if(waiting_, [&](const engine::TileRect& r) {
    if (!meets(r)) return false;
    now.push_back(r);
    return true;
  });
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
