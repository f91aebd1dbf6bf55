// Which road each changed part of the remote picture takes to the window this frame, decided free
// of the GUI toolkit and of OpenGL: parts that nothing is drawn over go straight onto the window
// (scaled on the CPU, platform/window_picture.h); parts under the overlays, and everything when
// the road past OpenGL is closed, are drawn by OpenGL from the texture.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/tile_codec.h"
#include "ui/draw_damage.h"
#include "ui/picture_scale.h"

namespace ui {

// Where the changed rectangle `r` of a `width` x `height` picture shows when the picture is drawn
// at `place`: the framebuffer pixels whose bilinear samples blend any of its pixels in, which
// reach half a picture pixel beyond it (two window pixels at 4x, three at 6x).
DamageRect shown_rect(const engine::TileRect& r, std::uint32_t width, std::uint32_t height, const PicturePlace& place);

// The rectangle of a `width` x `height` picture shown at `place` whose pixels the framebuffer
// pixels `area` show (with the neighbours the scaling blends in); empty when none.
engine::TileRect picture_rect_under(const DamageRect& area, const PicturePlace& place, std::uint32_t width,
                                    std::uint32_t height);

// The parts of `area` outside every one of `over`, appended to `out` (none when `area` is empty).
void outside_of(const DamageRect& area, const std::vector<DamageRect>& over, std::vector<DamageRect>& out);

struct PictureRoads {
  std::vector<DamageRect> direct;  // framebuffer pixels for the road past OpenGL
  std::vector<DamageRect> drawn;   // framebuffer pixels OpenGL draws again
};

// What the frame needs to know of itself.
struct RoadFrame {
  PicturePlace place;              // where the picture shows (framebuffer pixels)
  std::vector<DamageRect> over;    // what the frame draws over the picture (drawn_over)
  int width = 0, height = 0;       // the framebuffer
  bool direct_open = false;        // the road past OpenGL may be taken this frame
};

// Splits the changed rectangles of the picture: each shows at shown_rect; the part of it within the
// pixels the picture covers and outside everything drawn over it goes direct, the rest is drawn.
// With the direct road closed, all is drawn. More drawn parts than `max_drawn` become their
// bounding box (many small parts cost OpenGL more to keep apart than to draw as one).
PictureRoads split_roads(const std::vector<engine::TileRect>& changed, std::uint32_t width, std::uint32_t height,
                         const RoadFrame& frame, std::size_t max_drawn = 2 * DrawDamage::kMaxRects);

}  // namespace ui
