// The remote picture scaled into window pixels on the CPU, as drawing it as a textured quad with
// bilinear filtering shows it: for the viewer's road that puts the picture straight onto the window
// (platform/window_picture.h), which a software OpenGL renderer would take several times as long to
// draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/flat_rows.h"
#include "engine/tile_codec.h"
#include "ui/draw_damage.h"

namespace ui {

// Where the picture shows in the window, in framebuffer pixels; need not start or end on a pixel.
struct PicturePlace {
  float x = 0, y = 0, w = 0, h = 0;
};

// The window pixels whose centres lie inside `place`: those the quad covers.
DamageRect covered_pixels(const PicturePlace& place);

// Writes the pixels of `areas` (window pixels within covered_pixels(place)) of the picture `rgba`
// (`width` x `height` RGBA bytes) scaled to `place`, each sampled at its centre between its four
// nearest picture pixels (the edges repeat), into `out`: rows of B, G, R, X bytes `pitch` bytes
// apart, addressed by window pixel. Many pixels in all are cut into bands for the worker pool.
// `flat`, when given, says which picture rows are known to be of one colour: those are not read.
void scale_picture(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, const PicturePlace& place,
                   const std::vector<DamageRect>& areas, std::uint8_t* out, std::size_t pitch,
                   const engine::FlatRows* flat = nullptr);

// scale_picture's sampling for the window pixels of `window` that the picture covers, worked out
// once, so that parts can be scaled apart, each as soon as the picture pixels it needs are there
// (a tile as its decoder places it), with the same pixels as scaling them all at once.
class PictureScaler {
 public:
  PictureScaler(std::uint32_t width, std::uint32_t height, const PicturePlace& place, const DamageRect& window);
  ~PictureScaler();
  PictureScaler(PictureScaler&&) noexcept;
  PictureScaler& operator=(PictureScaler&&) noexcept;
  // The window pixels whose samples take picture pixels within `r` only (empty when none).
  DamageRect inside(const engine::TileRect& r) const;
  // The one colour (B, G, R, X as scale() writes it) that every pixel of `area` (within the window
  // and the covered pixels) scales to, where `flat` knows every picture row it reads to be that
  // colour; none otherwise. Reads no pixel.
  std::optional<std::uint32_t> known_colour(const DamageRect& area, const engine::FlatRows& flat) const;
  // scale_picture for `areas` (within the window and the covered pixels); on the calling thread
  // alone unless `spread` (and then too where the picture rows read are of one colour).
  void scale(const std::uint8_t* rgba, const std::vector<DamageRect>& areas, std::uint8_t* out, std::size_t pitch,
             bool spread = true, const engine::FlatRows* flat = nullptr) const;

 private:
  bool reads_one_colour(const std::uint8_t* rgba, const std::vector<DamageRect>& areas,
                        const engine::FlatRows* flat) const;

  struct Sampling;
  std::unique_ptr<const Sampling> s_;
};

// The remote pointer's dot as the viewer shows it over the picture: a light grey disc of radius 4
// with a dark ring of radius 5, 1.5 wide, centred on (cx, cy); lengths in points, `scale`
// framebuffer pixels a point, the centre in framebuffer pixels.
struct PointerDot {
  float cx = 0, cy = 0, scale = 1;
  // The framebuffer pixels it may touch.
  DamageRect box() const;
  // Blends it over the B, G, R, X pixels of `out` (`pitch` bytes a row, addressed by window pixel)
  // within `clip`.
  void draw(std::uint8_t* out, std::size_t pitch, const DamageRect& clip) const;
};

}  // namespace ui
