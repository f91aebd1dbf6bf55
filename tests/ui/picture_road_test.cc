#include "ui/picture_road.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace ui {
namespace {

// The area of `rects`, counting each pixel once (by pixel, for small cases).
long area_once(const std::vector<DamageRect>& rects, const DamageRect& within) {
  long n = 0;
  for (int y = within.y0; y < within.y1; ++y)
    for (int x = within.x0; x < within.x1; ++x)
      for (const DamageRect& r : rects)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
          ++n;
          break;
        }
  return n;
}

bool meets_any(const DamageRect& r, const std::vector<DamageRect>& others) {
  for (const DamageRect& o : others)
    if (!meet(r, o).empty()) return true;
  return false;
}

TEST(PictureRoad, AChangedRectangleShowsWhereItsScaledPixelsReach) {
  const PicturePlace half{10, 20, 50, 40};  // a 100 x 80 picture at half size
  EXPECT_EQ(shown_rect({0, 0, 100, 80}, 100, 80, half), (DamageRect{8, 18, 61, 61}));
  EXPECT_EQ(shown_rect({10, 10, 4, 4}, 100, 80, half), (DamageRect{13, 23, 18, 28}));
  const PicturePlace one{0, 0, 100, 80};
  EXPECT_EQ(shown_rect({3, 5, 7, 2}, 100, 80, one), (DamageRect{1, 3, 11, 8}));
}

// A change redrawn where shown_rect says it shows leaves the window as a whole redraw of the new
// picture would, zoomed in as far as out: the samples of a picture pixel reach half a picture
// pixel beyond it, two window pixels at 4x, three at 6x.
TEST(PictureRoad, RedrawingWhereAChangeShowsLeavesNothingStale) {
  const std::uint32_t width = 40, height = 30;
  std::vector<std::uint8_t> before(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  const std::vector<engine::TileRect> changes = {{8, 8, 16, 16}, {13, 5, 1, 1}, {24, 14, 16, 16}, {0, 0, 40, 30}};
  for (const float scale : {0.425f, 1.0f, 2.0f, 3.6f, 4.0f, 6.0f, 7.3f}) {
    const PicturePlace place{1.5f, 2.25f, width * scale, height * scale};
    const int out_w = static_cast<int>(std::ceil(place.x + place.w)) + 2;
    const int out_h = static_cast<int>(std::ceil(place.y + place.h)) + 2;
    const std::size_t pitch = static_cast<std::size_t>(out_w) * 4;
    const DamageRect covered = covered_pixels(place);
    for (const engine::TileRect& c : changes) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", change at " << c.x << "," << c.y << " " << c.w << "x" << c.h);
      std::vector<std::uint8_t> after = before;
      for (std::uint32_t y = c.y; y < c.y + c.h; ++y)
        for (std::uint32_t x = c.x; x < c.x + c.w; ++x) after[(std::size_t{y} * width + x) * 4] ^= 0xA5;
      std::vector<std::uint8_t> window(pitch * static_cast<std::size_t>(out_h), 0), whole = window;
      scale_picture(before.data(), width, height, place, {covered}, window.data(), pitch);
      scale_picture(after.data(), width, height, place, {meet(shown_rect(c, width, height, place), covered)}, window.data(),
                    pitch);
      scale_picture(after.data(), width, height, place, {covered}, whole.data(), pitch);
      long stale = 0;
      for (std::size_t i = 0; i < window.size(); i += 4) stale += std::memcmp(&window[i], &whole[i], 4) != 0;
      EXPECT_EQ(stale, 0);
    }
  }
}

TEST(PictureRoad, TheFramebufferShowsThePictureRectangleUnderIt) {
  const PicturePlace half{10, 20, 50, 40};  // a 100 x 80 picture at half size
  EXPECT_EQ(picture_rect_under({14, 24, 18, 28}, half, 100, 80), (engine::TileRect{7, 7, 10, 10}));
  EXPECT_EQ(picture_rect_under({0, 0, 200, 200}, half, 100, 80), (engine::TileRect{0, 0, 100, 80}));
  EXPECT_EQ(picture_rect_under({0, 0, 5, 5}, half, 100, 80), (engine::TileRect{}));  // beside it
  // What a rectangle shows lies within what is under the pixels it shows.
  const engine::TileRect r{30, 40, 12, 9};
  const engine::TileRect under = picture_rect_under(shown_rect(r, 100, 80, half), half, 100, 80);
  EXPECT_LE(under.x, r.x);
  EXPECT_LE(under.y, r.y);
  EXPECT_GE(under.x + under.w, r.x + r.w);
  EXPECT_GE(under.y + under.h, r.y + r.h);
}

TEST(PictureRoad, PartsUnderTheOverlaysAreDrawnTheRestGoesDirect) {
  // A 200 x 100 picture shown 1:1 at (0, 0) in a 200 x 100 framebuffer.
  RoadFrame frame{{0, 0, 200, 100}, {}, 200, 100, true};
  const DamageRect picture{0, 0, 200, 100};
  struct Case {
    std::string name;
    std::vector<engine::TileRect> changed;
    std::vector<DamageRect> over;
  };
  const std::vector<Case> cases = {
      {"nothing over it", {{0, 0, 200, 100}}, {}},
      {"a button over the middle", {{0, 0, 200, 100}}, {{90, 40, 110, 60}}},
      {"a strip across the top and a menu at the side", {{0, 0, 200, 64}, {0, 64, 200, 36}}, {{0, 0, 200, 4}, {150, 10, 200, 90}}},
      {"a change away from the overlays", {{0, 80, 30, 20}}, {{90, 0, 110, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame.over = c.over;
    const PictureRoads roads = split_roads(c.changed, 200, 100, frame);
    for (const DamageRect& d : roads.direct) {
      EXPECT_FALSE(meets_any(d, c.over)) << d.x0 << "," << d.y0;
    }
    for (const DamageRect& d : roads.drawn) EXPECT_TRUE(meets_any(d, c.over));
    // Every changed pixel of the picture takes one road or the other.
    std::vector<DamageRect> shown, both = roads.direct;
    for (const engine::TileRect& r : c.changed) shown.push_back(meet(shown_rect(r, 200, 100, frame.place), picture));
    both.insert(both.end(), roads.drawn.begin(), roads.drawn.end());
    EXPECT_EQ(area_once(both, picture), area_once(shown, picture));
    if (c.over.empty()) {
      EXPECT_TRUE(roads.drawn.empty());
    }
  }
}

TEST(PictureRoad, ClosedDirectRoadRimsAndManyParts) {
  RoadFrame frame{{50, 0, 100, 100}, {}, 200, 100, false};  // black bands left and right
  // Without the direct road everything that shows is drawn, its rim too.
  PictureRoads roads = split_roads({{0, 0, 10, 10}}, 100, 100, frame);
  EXPECT_TRUE(roads.direct.empty());
  EXPECT_EQ(roads.drawn, (std::vector<DamageRect>{{48, 0, 61, 11}}));
  // With it, the rim beside the picture stays black: only the picture's own pixels go.
  frame.direct_open = true;
  roads = split_roads({{0, 0, 10, 10}}, 100, 100, frame);
  EXPECT_EQ(roads.direct, (std::vector<DamageRect>{{50, 0, 61, 11}}));
  // Many small parts under an overlay become one.
  frame.over = {{50, 0, 150, 100}};
  std::vector<engine::TileRect> dots;
  for (std::uint32_t i = 0; i < 20; ++i) dots.push_back({i * 5, i * 5, 1, 1});
  roads = split_roads(dots, 100, 100, frame);
  EXPECT_TRUE(roads.direct.empty());
  ASSERT_EQ(roads.drawn.size(), 1u);
  EXPECT_EQ(roads.drawn[0], (DamageRect{50, 0, 147, 97}));
}

}  // namespace
}  // namespace ui
