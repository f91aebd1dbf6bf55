#include "ui/viewer_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ui {
namespace {

TEST(ViewerLayoutTest, OpeningPlacement) {
  struct Case {
    viewer::Resolution requested;
    int screen_w, screen_h;
    std::optional<int> dpi;
    std::uint32_t slot;
    WindowPlacement want;
  };
  const Case cases[] = {
      {{0, 0}, 1920, 1080, 96, 0, {316, 150, 1287, 780}},
      {{0, 0}, 1920, 1080, 96, 1, {346, 180, 1287, 780}},
      {{3840, 2160}, 1920, 1080, 96, 0, {144, 81, 1632, 918}},
      // 150 % scaling: the same window in points.
      {{3840, 2160}, 2880, 1620, 144, 0, {144, 81, 1632, 918}},
      // No dpi, or one below 96, counts as 100 %.
      {{1600, 900}, 1920, 1080, std::nullopt, 0, {160, 90, 1600, 900}},
      {{1600, 900}, 1920, 1080, 72, 0, {160, 90, 1600, 900}},
      // A screen smaller than the default window: the window takes the screen, at the offset.
      {{0, 0}, 1024, 768, 96, 2, {60, 117, 1024, 652.8f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested.width << "x" << c.requested.height << " slot " << c.slot);
    EXPECT_EQ(initial_placement(c.requested, c.screen_w, c.screen_h, c.dpi, c.slot), c.want);
  }
}

TEST(ViewerLayoutTest, FitToTheRemoteScreen) {
  const Vec2 monitor{1920, 1080};
  EXPECT_EQ(fit_window(3840, 2160, 1, monitor, 0), (WindowPlacement{144, 81, 1632, 918}));
  EXPECT_EQ(fit_window(3840, 2160, 1, monitor, 2), (WindowPlacement{204, 141, 1632, 918}));
  EXPECT_EQ(fit_window(3840, 2160, 1, monitor, 10), (WindowPlacement{204, 141, 1632, 918}));  // slot mod 8
  EXPECT_EQ(fit_window(1920, 1080, 1, std::nullopt, 0), (WindowPlacement{144, 81, 1632, 918}));
  EXPECT_EQ(fit_window(800, 600, 1, monitor, 0), (WindowPlacement{560, 240, 800, 600}));
  EXPECT_EQ(fit_window(320, 200, 1, monitor, 0), (WindowPlacement{640, 300, 640, 480}));
  // 2 pixels per point: the remote screen is half as many points; a non-positive ppp counts as 1.
  EXPECT_EQ(fit_window(3840, 2160, 2, Vec2{960, 540}, 0), (WindowPlacement{72, 30, 816, 480}));  // at least 480 high
  EXPECT_EQ(fit_window(800, 600, 0, monitor, 0), fit_window(800, 600, 1, monitor, 0));
  // A monitor height that is not a number leaves the width's term (and no vertical centring).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fit_window(3840, 2160, 1, Vec2{1920, nan}, 0), (WindowPlacement{38, 0, 1843, 1037}));
}

TEST(ViewerLayoutTest, WhenTheWindowIsFitted) {
  const viewer::Resolution hd{1920, 1080};
  EXPECT_TRUE(needs_fit(1920, 1080, false, std::nullopt, false));
  EXPECT_TRUE(needs_fit(1920, 1080, false, std::nullopt, true));  // a resizable window once
  EXPECT_FALSE(needs_fit(1920, 1080, false, hd, false));
  EXPECT_TRUE(needs_fit(1280, 720, false, hd, false));   // a fixed window follows the remote size
  EXPECT_FALSE(needs_fit(1280, 720, false, hd, true));   // a resizable one keeps the user's size
  EXPECT_FALSE(needs_fit(1920, 1080, true, std::nullopt, false));
  EXPECT_FALSE(needs_fit(0, 1080, false, std::nullopt, false));
}

TEST(ViewerLayoutTest, ImageAndPointer) {
  const Rect area{0, 0, 1000, 600};
  // Fit: letterboxed left and right here, aspect kept.
  const Rect fitted = image_rect(area, 1920, 1080, true);
  EXPECT_FLOAT_EQ(fitted.w, 1000);
  EXPECT_FLOAT_EQ(fitted.h, 562.5f);
  EXPECT_FLOAT_EQ(fitted.y, 18.75f);
  EXPECT_EQ(image_rect(area, 600, 1200, true), (Rect{350, 0, 300, 600}));
  // One remote pixel per point, centred (cropped when larger).
  EXPECT_EQ(image_rect(area, 1920, 1080, false), (Rect{-460, -240, 1920, 1080}));

  const Rect image{20, 30, 960, 540};
  EXPECT_EQ(remote_pointer(image, {20, 30}, 1920, 1080), (RemotePoint{0, 0}));
  EXPECT_EQ(remote_pointer(image, {980, 570}, 1920, 1080), (RemotePoint{1920, 1080}));
  EXPECT_EQ(remote_pointer(image, {20.4f, 30.4f}, 1920, 1080), (RemotePoint{0, 0}));
  EXPECT_EQ(remote_pointer(image, {500, 300}, 1920, 1080), (RemotePoint{960, 540}));
  EXPECT_EQ(remote_pointer(image, {19.9f, 300}, 1920, 1080), std::nullopt);
  EXPECT_EQ(remote_pointer(image, {500, 570.1f}, 1920, 1080), std::nullopt);
  EXPECT_EQ(remote_pointer(Rect{0, 0, 0, 540}, {0, 0}, 1920, 1080), std::nullopt);

  EXPECT_EQ(cursor_dot_position(image, {960, 540}, 1920, 1080), (Vec2{500, 300}));
}

TEST(ViewerLayoutTest, SaturatingConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturate_i32(nan), 0);
  EXPECT_EQ(saturate_i32(-2.7), -2);
  EXPECT_EQ(saturate_i32(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i64(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
}

TEST(ViewerLayoutTest, MenuButtonPlace) {
  EXPECT_EQ(button_fractions(std::nullopt), (Vec2{0.06f, 0.08f}));
  EXPECT_EQ(button_fractions(settings::OverlayPosition{500'000'000, 2'000'000'000}), (Vec2{0.5f, 0.95f}));
  EXPECT_EQ(button_fractions(settings::OverlayPosition{-5, 0}), (Vec2{0, 0}));
  EXPECT_EQ(stored_button_place({0.25f, 0.5f}), (settings::OverlayPosition{250'000'000, 500'000'000}));
  EXPECT_EQ(stored_button_place({std::numeric_limits<float>::quiet_NaN(), 1e20f}),
            (settings::OverlayPosition{0, std::numeric_limits<std::int64_t>::max()}));

  const Rect window{0, 0, 1000, 600};
  EXPECT_EQ(button_rect(window, {0.06f, 0.08f}), (Rect{60, 48, 30, 30}));
  EXPECT_EQ(button_rect(window, {0.99f, 0.99f}), (Rect{970, 570, 30, 30}));  // kept inside
  EXPECT_EQ(button_rect(Rect{0, 0, 20, 20}, {0.5f, 0.5f}), (Rect{0, 0, 30, 30}));
  EXPECT_EQ(dragged_fractions(window, {500, -10}), (Vec2{0.5f, 0}));
  EXPECT_EQ(dragged_fractions(window, {2000, 2000}), (Vec2{0.97f, 0.95f}));
}

TEST(ViewerLayoutTest, MenusBesideTheButton) {
  const Rect window{0, 0, 1600, 600};
  // At 302 points from the left edge or nearer, the menu opens to the right.
  const MenuPlace right = menu_place(window, Rect{302, 40, 30, 30});
  EXPECT_FALSE(right.to_the_left);
  EXPECT_EQ(right.corner, (Vec2{340, 40}));
  const MenuPlace left = menu_place(window, Rect{303, 40, 30, 30});
  EXPECT_TRUE(left.to_the_left);
  EXPECT_EQ(left.corner, (Vec2{5, 40}));

  const Rect menu{340, 40, 290, 400};
  EXPECT_EQ(send_keys_corner(menu, false, 200), (Vec2{634, 194}));
  EXPECT_EQ(send_keys_corner(menu, true, 200), (Vec2{166, 194}));
  // A window 600 points high: the resolution menu's top is at most 600 - 556 - 8 = 36, at least 4.
  EXPECT_EQ(resolution_corner(window, menu, false, 200), (Vec2{634, 36}));
  EXPECT_EQ(resolution_corner(window, menu, true, 20), (Vec2{106, 14}));
  EXPECT_EQ(resolution_corner(Rect{0, 0, 1600, 400}, menu, false, 200), (Vec2{634, 4}));
  EXPECT_EQ(resolution_corner(Rect{0, 0, 1600, 1200}, menu, false, 200), (Vec2{634, 194}));

  EXPECT_EQ(first_notice_corner(Rect{0, 0, 1000, 500}, Rect{60, 40, 30, 30}), (Vec2{105, 40}));
  EXPECT_EQ(first_notice_corner(Rect{0, 0, 1000, 500}, std::nullopt), (Vec2{60, 40}));
}

}  // namespace
}  // namespace ui
