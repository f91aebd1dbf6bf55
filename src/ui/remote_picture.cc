#include "ui/remote_picture.h"

#include <algorithm>
#include <utility>

namespace ui {

RemotePicture::RemotePicture(viewer::SharedScreen& shared, std::unique_ptr<Texture> texture,
                             std::unique_ptr<platform::WindowPicture> window,
                             std::function<void(const std::string&)> give_up)
    : shared_(shared), texture_(std::move(texture)), window_(std::move(window)), give_up_(std::move(give_up)) {}

RemotePicture::Taken RemotePicture::take(std::uint32_t width, std::uint32_t height, std::uint64_t frames,
                                         const std::function<bool(int, int)>& draws_whole) {
  Taken taken;
  unplaced_.clear();
  if (width == 0 || height == 0 || !texture_->stale(frames)) return taken;
  std::optional<RoadFrame> road;
  if (road_ && texture_->id() != 0) {
    road = *road_;
    road->direct_open = road->direct_open && window_ != nullptr && !draws_whole(road->width, road->height);
  }
  shared_.decoder.decode_now();
  const bool first = texture_->id() == 0;
  {
    // The changed parts are taken under the screen's lock; a first or new-sized texture is written
    // at once, under the decoder's hold alone, while the session goes on.
    const auto held = shared_.decoder.hold();
    {
      std::lock_guard lock(shared_.mu);
      texture_->take(shared_.screen, frames);
    }
    texture_->write_whole(shared_.screen);
  }
  taken.first = first && texture_->id() != 0;
  std::vector<engine::TileRect> changed = texture_->take_changed();
  if (!road) {
    unplaced_ = std::move(changed);
    return taken;
  }
  PictureRoads roads = split_roads(changed, width, height, *road);
  Fills fills;
  const bool direct = !roads.direct.empty();
  if (direct && !scale_tiles(roads.direct, width, height, *road, fills)) {
    roads.drawn.insert(roads.drawn.end(), roads.direct.begin(), roads.direct.end());
    roads.drawn = {bounding_box(roads.drawn)};
  } else if (direct) {
    put_tiles(roads.direct, fills);
    taken.repainted = std::move(roads.direct);
    for (const auto& [part, colour] : fills) taken.repainted.push_back(part);
  }
  taken.drawn = std::move(roads.drawn);
  return taken;
}

void RemotePicture::placed(std::optional<PicturePlace> place, int fb_width, int fb_height, std::vector<DamageRect> over,
                           std::uint32_t width, std::uint32_t height, Taken& taken) {
  road_.reset();
  if (!place || texture_->id() == 0) return;
  RoadFrame road;
  road.place = *place;
  road.width = fb_width;
  road.height = fb_height;
  road.direct_open = window_ != nullptr;
  if (road.direct_open) road.over = std::move(over);
  // A picture taken before there was a place for it: drawn by OpenGL.
  if (!unplaced_.empty()) {
    RoadFrame closed = road;
    closed.direct_open = false;
    taken.drawn = split_roads(std::exchange(unplaced_, {}), width, height, closed).drawn;
  }
  road_ = std::move(road);
}

void RemotePicture::bring_texture_up_to_date(const std::vector<DamageRect>& parts, std::uint32_t width,
                                             std::uint32_t height) {
  // Only the parts of the texture this frame draws from.
  const auto held = shared_.decoder.hold();
  const engine::RemoteScreen& screen = shared_.screen;
  // Each part on its own: a strip across the top and a button below it need a strip and a square
  // of the picture, not the rows from the top to the button's bottom.
  std::optional<std::vector<engine::TileRect>> only;
  if (road_ && screen.width == width && screen.height == height) {
    only.emplace();
    for (const DamageRect& p : parts)
      if (const engine::TileRect r = picture_rect_under(p, road_->place, width, height); r.w > 0 && r.h > 0)
        only->push_back(r);
  }
  texture_->upload_waiting(screen, only);
}

void RemotePicture::finish(std::optional<PointerDot> dot, const std::vector<DamageRect>& repainted,
                           std::uint32_t width, std::uint32_t height) {
  show_dot(dot, repainted, width, height);
  // The window's buffer made (or made anew for a new size) before a change needs it, not on that
  // change's way to the screen.
  if (window_ && road_ && road_->width > 0 && road_->height > 0) (void)window_->prepare(road_->width, road_->height);
}

// Scales the picture's `parts` (framebuffer pixels within the window) into the window's buffer
// for put_tiles; false when they cannot go that way this frame. A part that the picture's known
// runs of one colour scale to one colour is not scaled: it moves from `parts` to `fills`, which
// the window fills itself.
bool RemotePicture::scale_tiles(std::vector<DamageRect>& parts, std::uint32_t width, std::uint32_t height,
                                const RoadFrame& road, Fills& fills) {
  if (parts.empty()) return false;
  auto buffer = window_->buffer(road.width, road.height);
  if (!buffer.ok()) {
    give_up(buffer.error().message);
    return false;
  }
  for (DamageRect& p : parts) p = meet(p, {0, 0, road.width, road.height});
  std::erase_if(parts, [](const DamageRect& p) { return p.empty(); });
  // Under the decoder's hold, which keeps the picture as it is, not the screen's lock: the session
  // goes on with its messages meanwhile.
  const auto held = shared_.decoder.hold();
  const engine::RemoteScreen& screen = shared_.screen;
  if (screen.width != width || screen.height != height) return false;  // a new size: the next frame draws it
  const PictureScaler scaler(width, height, road.place, bounding_box(parts));
  std::vector<DamageRect> scaled;
  for (const DamageRect& p : parts) {
    if (const std::optional<std::uint32_t> colour = scaler.known_colour(p, screen.flat)) fills.emplace_back(p, *colour);
    else scaled.push_back(p);
  }
  if (!scaled.empty()) scaler.scale(screen.pixels.data(), scaled, *buffer, window_->pitch(), true, &screen.flat);
  parts = std::move(scaled);
  return true;
}

void RemotePicture::put_tiles(const std::vector<DamageRect>& parts, const Fills& fills) {
  auto rect = [](const DamageRect& p) { return platform::WindowPicture::Rect{p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0}; };
  // One fill for all the parts of a colour (a screen gone one colour comes as a strip a tile row),
  // each a request to the window system and a wake-up of it.
  std::vector<bool> done(fills.size());
  std::vector<platform::WindowPicture::Rect> rects;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (done[i]) continue;
    rects.clear();
    for (std::size_t j = i; j < fills.size(); ++j)
      if (!done[j] && fills[j].second == fills[i].second) {
        rects.push_back(rect(fills[j].first));
        done[j] = true;
      }
    if (auto filled = window_->fill(rects, fills[i].second); !filled.ok()) {
      give_up(filled.error().message);
      return;
    }
  }
  rects.clear();
  for (const DamageRect& p : parts) rects.push_back(rect(p));
  if (rects.empty()) return;
  if (auto put = window_->put(rects); !put.ok()) give_up(put.error().message);
}

// Puts the dot where it is wanted and the picture back where it was, past OpenGL; `repainted` are
// the window's parts this frame wrote (which took the dot away where they meet it). Nothing is
// drawn over the overlays.
void RemotePicture::show_dot(std::optional<PointerDot> want, const std::vector<DamageRect>& repainted,
                             std::uint32_t width, std::uint32_t height) {
  if (!dot_direct()) {
    dot_shown_.reset();
    return;
  }
  const RoadFrame& road = *road_;
  const bool moved = want.has_value() != dot_shown_.has_value() ||
                     (want && (want->cx != dot_shown_->cx || want->cy != dot_shown_->cy));
  const bool hit = dot_shown_ && std::any_of(repainted.begin(), repainted.end(), [&](const DamageRect& r) {
                     return !meet(r, dot_shown_->box()).empty();
                   });
  if (!moved && !hit) return;
  std::vector<DamageRect> areas;
  const DamageRect inside = meet(covered_pixels(road.place), {0, 0, road.width, road.height});
  if (dot_shown_ && moved) outside_of(meet(dot_shown_->box(), inside), road.over, areas);
  // The dot is blended once, into its own areas: where the old box meets the new one (a move of
  // less than its size), blending it into both would darken it twice.
  const std::size_t dot_from = areas.size();
  if (want) outside_of(meet(want->box(), inside), road.over, areas);
  dot_shown_ = want;
  if (areas.empty()) return;
  auto buffer = window_->buffer(road.width, road.height);
  if (!buffer.ok()) {
    give_up(buffer.error().message);
    return;
  }
  {
    const auto held = shared_.decoder.hold();
    const engine::RemoteScreen& screen = shared_.screen;
    if (screen.width != width || screen.height != height) return;  // the next frame draws it all
    scale_picture(screen.pixels.data(), screen.width, screen.height, road.place, areas, *buffer, window_->pitch(),
                  &screen.flat);
  }
  if (want)
    for (std::size_t i = dot_from; i < areas.size(); ++i) want->draw(*buffer, window_->pitch(), areas[i]);
  put_tiles(areas, {});
}

void RemotePicture::give_up(const std::string& why) {
  window_.reset();
  road_.reset();
  dot_shown_.reset();
  if (give_up_) give_up_(why);
}

}  // namespace ui
