#include "ui/viewer_upload.h"

#include <utility>

namespace ui {

UploadPlan take_upload(engine::RemoteScreen& screen, std::optional<viewer::Resolution> texture) {
  const bool full = std::exchange(screen.full_upload, false);
  std::vector<engine::TileRect> rects = std::move(screen.dirty);
  screen.dirty.clear();
  UploadPlan plan;
  if (!texture || full || *texture != viewer::Resolution{screen.width, screen.height}) {
    if (screen.pixels.size() == std::size_t{screen.width} * screen.height * 4) plan.kind = UploadPlan::Kind::Whole;
    return plan;
  }
  plan.kind = UploadPlan::Kind::Rects;
  plan.rects = std::move(rects);
  return plan;
}

}  // namespace ui
