#include "ui/picture_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/flat_rows.h"

namespace ui {
namespace {

// A picture with a different value in every channel of every pixel.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> p(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p[(std::size_t{y} * width + x) * 4];
      px[0] = static_cast<std::uint8_t>(x * 37 + y * 11);
      px[1] = static_cast<std::uint8_t>(x * 5 + y * 71);
      px[2] = static_cast<std::uint8_t>((x ^ y) * 13);
      px[3] = 255;
    }
  return p;
}

// What a textured quad with bilinear filtering and clamped edges shows at window pixel (x, y):
// channel c of the picture, in floating point.
double reference(const std::vector<std::uint8_t>& p, std::uint32_t width, std::uint32_t height,
                 const PicturePlace& place, int x, int y, int c) {
  const double u = (x + 0.5 - place.x) * width / place.w - 0.5, v = (y + 0.5 - place.y) * height / place.h - 0.5;
  const double fu = std::floor(u), fv = std::floor(v);
  auto at = [&](double px, double py) {
    const auto cx = static_cast<std::uint32_t>(std::clamp(px, 0.0, width - 1.0));
    const auto cy = static_cast<std::uint32_t>(std::clamp(py, 0.0, height - 1.0));
    return static_cast<double>(p[(std::size_t{cy} * width + cx) * 4 + static_cast<std::size_t>(c)]);
  };
  const double a = u - fu, b = v - fv;
  return (at(fu, fv) * (1 - a) + at(fu + 1, fv) * a) * (1 - b) + (at(fu, fv + 1) * (1 - a) + at(fu + 1, fv + 1) * a) * b;
}

struct ScaleCase {
  const char* what;
  std::uint32_t width, height;
  PicturePlace place;
  std::vector<DamageRect> areas;
};

// Scales `picture` as the case says into a 560 x 360 window, checks that no pixel outside the
// areas was written and calls check(x, y, pixel) for each one inside.
template <typename Check>
void scale_and_check(const ScaleCase& c, const std::vector<std::uint8_t>& picture, Check check,
                     const engine::FlatRows* flat = nullptr) {
  const int out_w = 560, out_h = 360;
  const std::size_t pitch = out_w * 4 + 16;
  std::vector<std::uint8_t> out(pitch * out_h, 0x5a);
  scale_picture(picture.data(), c.width, c.height, c.place, c.areas, out.data(), pitch, flat);
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x) {
      const std::uint8_t* px = &out[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4];
      bool inside = false;
      for (const DamageRect& a : c.areas) inside = inside || (x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1);
      if (!inside) ASSERT_EQ(px[0], 0x5a) << "written outside the areas at " << x << "," << y;
      else check(x, y, px);
    }
}

TEST(PictureScale, MatchesBilinearFilteringInTheWindowsByteOrder) {
  const std::vector<ScaleCase> cases = {
      {"one to one at a whole-pixel offset", 40, 30, {5, 3, 40, 30}, {{5, 3, 45, 33}}},
      {"smaller, at a fractional offset", 97, 61, {2.5f, 1.25f, 82.45f, 51.85f}, {{3, 1, 85, 53}}},
      {"larger, parts of it", 20, 10, {0, 0, 50, 25}, {{0, 0, 50, 5}, {10, 12, 30, 25}}},
      {"large enough for the worker pool", 640, 400, {0, 0, 544, 340}, {{0, 0, 544, 200}, {0, 200, 544, 340}}},
      {"one pixel across, stretched", 1, 9, {3, 0, 13, 30}, {{3, 0, 16, 30}}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> picture = test_picture(c.width, c.height);
    int worst = 0;
    scale_and_check(c, picture, [&](int x, int y, const std::uint8_t* px) {
      // B, G, R from the picture's R, G, B.
      for (int ch = 0; ch < 3; ++ch)
        worst = std::max(worst, static_cast<int>(std::lround(std::abs(
                                    px[2 - ch] - reference(picture, c.width, c.height, c.place, x, y, ch)))));
    });
    // The weights are in 256ths, as the renderers' own.
    EXPECT_LE(worst, 2);
  }
}

// A picture with what the fast roads look for: rows of one colour (alike and different from the
// row before), rows of detail, rows of one colour on the left with detail on the right, and rows
// of one colour but for one pixel. `flat`, when given, is told the runs of one colour as a
// picture's writers would tell it: whole, or up to the odd pixel.
std::vector<std::uint8_t> mixed_picture(std::uint32_t width, std::uint32_t height, engine::FlatRows* flat = nullptr) {
  std::vector<std::uint8_t> p = test_picture(width, height);
  if (flat) flat->reset(width, height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (flat) flat->forget({0, y, width, 1});
    const std::uint32_t kind = y % 6;
    if (kind == 2) continue;  // detail
    const std::uint32_t flat_to = kind == 3 ? width / 2 : width;
    const std::uint8_t colour[4] = {static_cast<std::uint8_t>(40 + y / 6 * 9), static_cast<std::uint8_t>(200 - y / 6 * 3),
                                    static_cast<std::uint8_t>(kind * 30), 255};
    for (std::uint32_t x = 0; x < flat_to; ++x) std::copy_n(colour, 4, &p[(std::size_t{y} * width + x) * 4]);
    std::uint32_t known_to = flat_to;
    // One colour but for a single pixel, a few places along from row to row.
    if (kind == 4) {
      known_to = (y * 7 + y / 6) % width;
      p[(std::size_t{y} * width + known_to) * 4 + 1] ^= 0x55;
    }
    std::uint32_t c = 0;
    std::memcpy(&c, colour, 4);
    if (flat && known_to > 0) flat->filled({0, y, known_to, 1}, c);
  }
  return p;
}

// The plain road, pixel by pixel: each window pixel's two picture columns blended in each of its
// two picture rows, then the two rows blended, weights in 256ths, each blend rounded.
struct Tap {
  std::uint32_t first = 0, second = 0, weight = 0;
};
Tap tap(int i, float start, float size, std::uint32_t n) {
  const double u = (i + 0.5 - start) * (static_cast<double>(n) / size) - 0.5;
  auto left = static_cast<std::int64_t>(std::floor(u));
  auto w = static_cast<std::int64_t>(std::lround((u - static_cast<double>(left)) * 256));
  if (w == 256) {
    ++left;
    w = 0;
  }
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  if (last == 0 || left < 0) {
    left = 0;
    w = 0;
  } else if (left >= last) {
    left = last - 1;
    w = 256;
  }
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(std::min(left + 1, last)),
          static_cast<std::uint32_t>(w)};
}
int mix(int a, int b, std::uint32_t w) { return (a * static_cast<int>(256 - w) + b * static_cast<int>(w) + 128) >> 8; }

// Every one of the scaler's roads (one to one, rows of one colour, rows on a picture row, rows
// between two) gives exactly the plain road's pixels.
TEST(PictureScale, FastRoadsGiveThePlainRoadsPixels) {
  const std::vector<ScaleCase> cases = {
      {"one to one", 40, 30, {5, 3, 40, 30}, {{5, 3, 45, 33}}},
      {"one to one, the left half alone", 40, 30, {0, 0, 40, 30}, {{0, 0, 20, 30}, {22, 4, 31, 9}}},
      {"smaller, at a fractional offset", 97, 61, {2.5f, 1.25f, 82.45f, 51.85f}, {{3, 1, 85, 53}}},
      {"smaller, the left part alone", 97, 61, {0, 0, 82.45f, 51.85f}, {{0, 0, 30, 52}}},
      {"larger", 20, 18, {0, 0, 50, 45}, {{0, 0, 50, 45}}},
      {"exactly half", 80, 60, {0, 0, 40, 30}, {{0, 0, 40, 30}}},
      {"large enough for the worker pool", 640, 400, {0, 0, 544, 340}, {{0, 0, 544, 200}, {0, 200, 544, 340}}},
      {"one pixel across, stretched", 1, 9, {3, 0, 13, 30}, {{3, 0, 16, 30}}},
  };
  for (const bool hinted : {false, true})
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(hinted ? "with the rows of one colour known" : "every row read");
    engine::FlatRows flat;
    const std::vector<std::uint8_t> picture = mixed_picture(c.width, c.height, &flat);
    int wrong = 0;
    scale_and_check(c, picture, [&](int x, int y, const std::uint8_t* px) {
      const Tap tx = tap(x, c.place.x, c.place.w, c.width), ty = tap(y, c.place.y, c.place.h, c.height);
      auto at = [&](std::uint32_t px_x, std::uint32_t px_y, int ch) {
        return static_cast<int>(picture[(std::size_t{px_y} * c.width + px_x) * 4 + static_cast<std::size_t>(ch)]);
      };
      for (int ch = 0; ch < 3; ++ch) {
        const int top = mix(at(tx.first, ty.first, ch), at(tx.second, ty.first, ch), tx.weight);
        const int bottom = mix(at(tx.first, ty.second, ch), at(tx.second, ty.second, ch), tx.weight);
        if (px[2 - ch] != mix(top, bottom, ty.weight) && ++wrong <= 5)
          ADD_FAILURE() << "at " << x << "," << y << " channel " << ch << ": " << int{px[2 - ch]} << " against "
                        << mix(top, bottom, ty.weight);
      }
      EXPECT_EQ(px[3], 255);
    }, hinted ? &flat : nullptr);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(PictureScale, OneToOneIsAnExactCopy) {
  const std::vector<std::uint8_t> picture = test_picture(16, 8);
  std::vector<std::uint8_t> out(16 * 8 * 4);
  scale_picture(picture.data(), 16, 8, {0, 0, 16, 8}, {{0, 0, 16, 8}}, out.data(), 16 * 4);
  for (std::size_t i = 0; i < 16 * 8; ++i) {
    EXPECT_EQ(out[i * 4 + 0], picture[i * 4 + 2]);
    EXPECT_EQ(out[i * 4 + 1], picture[i * 4 + 1]);
    EXPECT_EQ(out[i * 4 + 2], picture[i * 4 + 0]);
  }
}

// The viewer scales the part of the window inside each tile as soon as the tile is decoded, while
// the rest of the picture is still old or half written, and the seams between the tiles after.
TEST(PictureScale, ThePartInsideATileNeedsOnlyThatTile) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    PicturePlace place;
  };
  const std::vector<Case> cases = {
      {"smaller, at a fractional offset", 96, 64, {2.5f, 1.25f, 81.6f, 54.4f}},
      {"larger", 48, 32, {0, 0, 120, 80}},
      {"one to one", 64, 40, {3, 2, 64, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> picture = test_picture(c.width, c.height);
    const int out_w = 130, out_h = 90;
    const std::size_t pitch = out_w * 4;
    const PictureScaler scaler(c.width, c.height, c.place, {0, 0, out_w, out_h});
    const DamageRect covered = covered_pixels(c.place);
    std::vector<std::uint8_t> whole(pitch * out_h, 0), parts(pitch * out_h, 0);
    scaler.scale(picture.data(), {covered}, whole.data(), pitch);
    std::vector<DamageRect> done;
    std::size_t inside_pixels = 0;
    for (std::uint32_t ty = 0; ty < c.height; ty += 8)
      for (std::uint32_t tx = 0; tx < c.width; tx += 16) {
        const engine::TileRect tile{tx, ty, 16, 8};
        const DamageRect in = scaler.inside(tile);
        if (in.empty()) continue;
        // Everything but the tile is noise.
        std::vector<std::uint8_t> alone(picture.size());
        for (std::size_t i = 0; i < alone.size(); ++i) alone[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        for (std::uint32_t y = ty; y < ty + 8; ++y)
          std::copy_n(&picture[(std::size_t{y} * c.width + tx) * 4], 16 * 4, &alone[(std::size_t{y} * c.width + tx) * 4]);
        scaler.scale(alone.data(), {in}, parts.data(), pitch, false);
        done.push_back(in);
        inside_pixels += static_cast<std::size_t>(in.x1 - in.x0) * static_cast<std::size_t>(in.y1 - in.y0);
      }
    for (const DamageRect& d : done)
      for (const DamageRect& e : done) EXPECT_TRUE(&d == &e || meet(d, e).empty());
    std::vector<DamageRect> rest{covered}, next;
    for (const DamageRect& d : done) {
      next.clear();
      for (const DamageRect& r : rest) subtract(r, d, next);
      rest.swap(next);
    }
    scaler.scale(picture.data(), rest, parts.data(), pitch);
    EXPECT_EQ(parts, whole);
    const auto covered_count = static_cast<std::size_t>(covered.x1 - covered.x0) * static_cast<std::size_t>(covered.y1 - covered.y0);
    EXPECT_GT(inside_pixels * 10, covered_count * 6) << "the seams are most of the picture";
  }
}

TEST(PictureScale, CoveredPixelsAreThoseWithTheirCentreInside) {
  EXPECT_EQ(covered_pixels({0, 0, 10, 5}), (DamageRect{0, 0, 10, 5}));
  EXPECT_EQ(covered_pixels({0.5f, 0.4f, 9.0f, 5.2f}), (DamageRect{0, 0, 9, 6}));
  EXPECT_EQ(covered_pixels({0.6f, 10.5f, 2.0f, 0.2f}), (DamageRect{1, 10, 3, 11}));
}

}  // namespace
}  // namespace ui
