#include "ui/picture_road.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ui {

namespace {

// The window pixels along one axis whose bilinear sample takes picture pixels [from, to): those
// whose centre lies less than one picture pixel from a centre of theirs, so half a picture pixel
// beyond the run's edges, however many window pixels that is at this scale; one more each way for
// the rounding of the weights.
std::pair<int, int> footprint(std::uint32_t from, std::uint32_t to, float start, float scale) {
  const double lo = start + (static_cast<double>(from) - 0.5) * scale;
  const double hi = start + (static_cast<double>(to) + 0.5) * scale;
  return {static_cast<int>(std::floor(lo - 0.5)) - 1, static_cast<int>(std::ceil(hi - 0.5)) + 1};
}

}  // namespace

DamageRect shown_rect(const engine::TileRect& r, std::uint32_t width, std::uint32_t height, const PicturePlace& place) {
  const auto [x0, x1] = footprint(r.x, r.x + r.w, place.x, place.w / static_cast<float>(width));
  const auto [y0, y1] = footprint(r.y, r.y + r.h, place.y, place.h / static_cast<float>(height));
  return {x0, y0, x1, y1};
}

engine::TileRect picture_rect_under(const DamageRect& area, const PicturePlace& place, std::uint32_t width,
                                    std::uint32_t height) {
  if (area.empty() || place.w <= 0 || place.h <= 0 || width == 0 || height == 0) return {};
  const float sx = static_cast<float>(width) / place.w, sy = static_cast<float>(height) / place.h;
  auto clamp_to = [](float v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  const std::uint32_t x0 = clamp_to(std::floor((static_cast<float>(area.x0) - place.x) * sx) - 1, width);
  const std::uint32_t y0 = clamp_to(std::floor((static_cast<float>(area.y0) - place.y) * sy) - 1, height);
  const std::uint32_t x1 = clamp_to(std::ceil((static_cast<float>(area.x1) - place.x) * sx) + 1, width);
  const std::uint32_t y1 = clamp_to(std::ceil((static_cast<float>(area.y1) - place.y) * sy) + 1, height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

void outside_of(const DamageRect& area, const std::vector<DamageRect>& over, std::vector<DamageRect>& out) {
  if (area.empty()) return;
  std::vector<DamageRect> parts{area}, next;
  for (const DamageRect& o : over) {
    next.clear();
    for (const DamageRect& p : parts) subtract(p, o, next);
    parts.swap(next);
  }
  out.insert(out.end(), parts.begin(), parts.end());
}

PictureRoads split_roads(const std::vector<engine::TileRect>& changed, std::uint32_t width, std::uint32_t height,
                         const RoadFrame& frame, std::size_t max_drawn) {
  PictureRoads roads;
  if (changed.empty() || width == 0 || height == 0) return roads;
  const DamageRect screen{0, 0, frame.width, frame.height};
  const DamageRect covered = meet(covered_pixels(frame.place), screen);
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
    for (const DamageRect& o : frame.over)
      if (const DamageRect under = meet(inside, o); !under.empty()) roads.drawn.push_back(under);
    outside_of(inside, frame.over, roads.direct);
  }
  if (roads.drawn.size() > max_drawn) roads.drawn = {bounding_box(roads.drawn)};
  return roads;
}

}  // namespace ui
