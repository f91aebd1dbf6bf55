#include "ui/picture_road.h"

namespace ui {

DamageRect shown_rect(const engine::TileRect& r, std::uint32_t width, std::uint32_t height, const PicturePlace& place) {
  const float sx = place.w / static_cast<float>(width), sy = place.h / static_cast<float>(height);
  return pixels_touched(place.x + static_cast<float>(r.x) * sx, place.y + static_cast<float>(r.y) * sy,
                        place.x + static_cast<float>(r.x + r.w) * sx, place.y + static_cast<float>(r.y + r.h) * sy);
}

PictureRoads split_roads(const std::vector<engine::TileRect>& changed, std::uint32_t width, std::uint32_t height,
                         const RoadFrame& frame, std::size_t max_drawn) {
  PictureRoads roads;
  if (changed.empty() || width == 0 || height == 0) return roads;
  const DamageRect screen{0, 0, frame.width, frame.height};
  const DamageRect covered = meet(covered_pixels(frame.place), screen);
  std::vector<DamageRect> parts, next;
  for (const engine::TileRect& r : changed) {
    const DamageRect shown = meet(shown_rect(r, width, height, frame.place), screen);
    if (shown.empty()) continue;
    if (!frame.direct_open) {
      roads.drawn.push_back(shown);
      continue;
    }
    // Beside the picture (the rim the bilinear edge reaches) nothing changes: black stays black.
    const DamageRect inside = meet(shown, covered);
    if (inside.empty()) continue;
    parts.assign(1, inside);
    for (const DamageRect& o : frame.over) {
      const DamageRect under = meet(inside, o);
      if (under.empty()) continue;
      roads.drawn.push_back(under);
      next.clear();
      for (const DamageRect& p : parts) subtract(p, o, next);
      parts.swap(next);
    }
    roads.direct.insert(roads.direct.end(), parts.begin(), parts.end());
  }
  if (roads.drawn.size() > max_drawn) roads.drawn = {bounding_box(roads.drawn)};
  return roads;
}

}  // namespace ui
