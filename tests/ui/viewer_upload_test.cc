#include "ui/viewer_upload.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

engine::RemoteScreen screen(std::uint32_t w, std::uint32_t h) {
  engine::RemoteScreen s;
  s.width = w;
  s.height = h;
  s.pixels.assign(std::size_t{w} * h * 4, 0);
  return s;
}

TEST(ViewerUploadTest, WholeFirstThenTheChangedRectangles) {
  engine::RemoteScreen s = screen(1920, 1080);
  s.dirty = {{0, 0, 64, 64}};
  UploadPlan first = take_upload(s, std::nullopt);
  EXPECT_EQ(first.kind, UploadPlan::Kind::Whole);
  EXPECT_TRUE(s.dirty.empty());

  s.dirty = {{0, 0, 64, 64}, {64, 0, 64, 64}, {1856, 1024, 64, 56}};
  UploadPlan three = take_upload(s, viewer::Resolution{1920, 1080});
  EXPECT_EQ(three.kind, UploadPlan::Kind::Rects);
  EXPECT_EQ(three.rects.size(), 3u);
  EXPECT_EQ(three.rects[2], (engine::TileRect{1856, 1024, 64, 56}));
  EXPECT_TRUE(s.dirty.empty());
  EXPECT_TRUE(take_upload(s, viewer::Resolution{1920, 1080}).rects.empty());
}

TEST(ViewerUploadTest, WholeAgainWhenAskedOrResized) {
  engine::RemoteScreen s = screen(1280, 720);
  s.full_upload = true;
  s.dirty = {{0, 0, 64, 64}};
  EXPECT_EQ(take_upload(s, viewer::Resolution{1280, 720}).kind, UploadPlan::Kind::Whole);
  EXPECT_FALSE(s.full_upload);
  EXPECT_TRUE(s.dirty.empty());
  // The texture is of another size: the new size goes whole.
  EXPECT_EQ(take_upload(s, viewer::Resolution{1920, 1080}).kind, UploadPlan::Kind::Whole);
  // A buffer that does not hold the whole picture uploads nothing.
  s.pixels.resize(16);
  EXPECT_EQ(take_upload(s, std::nullopt).kind, UploadPlan::Kind::Nothing);
}

}  // namespace
}  // namespace ui
