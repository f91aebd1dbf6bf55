// Runs of one colour in a picture's rows: finding them, filling them, and remembering where the
// picture's writers left them, so that whoever scales the picture next need not read rows it
// already knows to be one colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tile_codec.h"

namespace engine {

// Whether the n pixels (4 bytes each) from `pixels` are all one colour, and which (the 4 bytes as
// loaded). Stops at the first pixel that differs, so pixels with detail cost a few loads.
bool one_colour(const std::uint8_t* pixels, std::size_t n, std::uint32_t& colour);
// n pixels of `colour` (4 bytes as stored) from `out`.
void fill_pixels(std::uint8_t* out, std::size_t n, std::uint32_t colour);

// Per row of a picture, one span of pixels known to be of one colour. Its writers tell it what
// they wrote; a writer that does not know what it wrote forgets the rectangle. It knows less than
// the picture holds, never something else: a row it says nothing of is read as before.
class FlatRows {
 public:
  // A picture of this size, every pixel `colour`.
  void reset(std::uint32_t width, std::uint32_t height, std::uint32_t colour);
  // Nothing known (a picture of no size).
  void clear() { rows_.clear(); }
  // The pixels of `r` were all written `colour`.
  void filled(const TileRect& r, std::uint32_t colour);
  // The pixels of `r` were written with anything.
  void forget(const TileRect& r);
  // Whether row y's pixels from .. to (inclusive) are known to be one colour, and which.
  bool known(std::uint32_t y, std::uint32_t from, std::uint32_t to, std::uint32_t& colour) const;

 private:
  struct Span {
    std::uint32_t from = 0, to = 0;  // [from, to): empty when from == to
    std::uint32_t colour = 0;
  };
  static Span outside(const Span& span, std::uint32_t from, std::uint32_t to);
  std::uint32_t width_ = 0;
  std::vector<Span> rows_;
};

}  // namespace engine
