#include "ui/window_fit.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(WindowFit, TheFrameLiesInTheWorkArea) {
  // 1920 x 1080 at 150 %: a 60-pixel taskbar below, a 45-pixel title bar and 11-pixel borders.
  const PixelRect work{0, 0, 1920, 1020};
  const FrameEdges frame{11, 45, 11, 11};
  struct Case {
    const char* name;
    PixelRect inner;
    PixelRect work;
    PixelRect want;
  } cases[] = {
      {"1180 x 740 points at 150 %", {26, 71, 1770, 1110}, work, {26, 45, 1770, 964}},
      {"fits: stays", {100, 100, 1180, 740}, work, {100, 100, 1180, 740}},
      {"past the right edge: moved left", {600, 100, 1400, 700}, work, {509, 100, 1400, 700}},
      {"left of the area: moved right", {-50, 100, 800, 600}, work, {11, 100, 800, 600}},
      {"wider than the area", {0, 45, 2500, 600}, work, {11, 45, 1898, 600}},
      {"a work area that does not start at 0", {0, 0, 800, 600}, {1920, 40, 1280, 984}, {1931, 85, 800, 600}},
      {"work area unknown", {26, 71, 1770, 1110}, {0, 0, 0, 0}, {26, 71, 1770, 1110}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelRect got = fit_in_work_area(c.inner, frame, c.work);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    if (c.work.width > 0) {
      EXPECT_GE(got.x - frame.left, c.work.x);
      EXPECT_GE(got.y - frame.top, c.work.y);
      EXPECT_LE(got.x + got.width + frame.right, c.work.x + c.work.width);
      EXPECT_LE(got.y + got.height + frame.bottom, c.work.y + c.work.height);
    }
  }
}

}  // namespace
}  // namespace ui
