#include "ui/remote_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_window_picture.h"

namespace ui {
namespace {

// The texture in memory: what was taken for it, and the parts brought up to date.
class FakeTexture : public RemotePicture::Texture {
 public:
  bool stale(std::uint64_t frames) const override { return frames != frames_; }
  void take(engine::RemoteScreen& screen, std::uint64_t frames) override {
    frames_ = frames;
    if (id_ == 0 || screen.full_upload) whole_ = true;
    else waiting_.insert(waiting_.end(), screen.dirty.begin(), screen.dirty.end());
    changed_.insert(changed_.end(), screen.dirty.begin(), screen.dirty.end());
    screen.dirty.clear();
    screen.full_upload = false;
  }
  void write_whole(const engine::RemoteScreen& screen) override {
    if (!std::exchange(whole_, false)) return;
    id_ = 1;
    changed_ = {{0, 0, screen.width, screen.height}};
  }
  void upload_waiting(const engine::RemoteScreen&, const std::optional<std::vector<engine::TileRect>>& only) override {
    uploads.push_back(only);
    waiting_.clear();
  }
  std::vector<engine::TileRect> take_changed() override { return std::exchange(changed_, {}); }
  unsigned id() const override { return id_; }

  std::vector<std::optional<std::vector<engine::TileRect>>> uploads;

 private:
  std::uint64_t frames_ = 0;
  unsigned id_ = 0;
  bool whole_ = false;
  std::vector<engine::TileRect> changed_, waiting_;
};

constexpr std::uint32_t kWidth = 64, kHeight = 48;
constexpr int kFbWidth = 140, kFbHeight = 110;
const PicturePlace kPlace{4, 6, 128, 96};  // twice the picture's size

// A picture shown once, with what the test needs to change it and look at the window.
struct Fixture {
  viewer::SharedScreen shared;
  FakeTexture* texture = nullptr;
  fakes::FakeWindowPicture* window = nullptr;
  std::vector<std::string> given_up;
  std::unique_ptr<RemotePicture> picture;

  explicit Fixture(bool with_window = true) {
    auto t = std::make_unique<FakeTexture>();
    texture = t.get();
    std::unique_ptr<fakes::FakeWindowPicture> w;
    if (with_window) {
      w = std::make_unique<fakes::FakeWindowPicture>();
      window = w.get();
    }
    picture = std::make_unique<RemotePicture>(shared, std::move(t), std::move(w),
                                              [this](const std::string& why) { given_up.push_back(why); });
    engine::RemoteScreen& s = shared.screen;
    s.width = kWidth;
    s.height = kHeight;
    s.pixels.resize(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 9);
    s.full_upload = true;
    s.frames = 1;
    // The first frame: the texture is made, and OpenGL draws the whole picture.
    RemotePicture::Taken taken = frame({});
    EXPECT_TRUE(taken.first);
    EXPECT_TRUE(taken.repainted.empty());
    EXPECT_EQ(taken.drawn.size(), 1u);
  }

  // One frame of the window, with `over` drawn over the picture.
  RemotePicture::Taken frame(const std::vector<DamageRect>& over, std::optional<PointerDot> dot = std::nullopt) {
    RemotePicture::Taken taken = picture->take(kWidth, kHeight, shared.screen.frames, [](int, int) { return false; });
    picture->placed(kPlace, kFbWidth, kFbHeight, over, kWidth, kHeight, taken);
    if (!taken.drawn.empty()) picture->bring_texture_up_to_date(taken.drawn, kWidth, kHeight);
    picture->finish(dot, taken.repainted, kWidth, kHeight);
    return taken;
  }

  void change(const engine::TileRect& r) {
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x) shared.screen.pixels[(std::size_t{y} * kWidth + x) * 4 + 1] ^= 0x5A;
    shared.screen.dirty.push_back(r);
    ++shared.screen.frames;
  }

  // The whole picture scaled as the window would show it.
  std::vector<std::uint8_t> scaled() const {
    std::vector<std::uint8_t> out(std::size_t{kFbWidth} * kFbHeight * 4, 0);
    scale_picture(shared.screen.pixels.data(), kWidth, kHeight, kPlace, {covered_pixels(kPlace)}, out.data(),
                  std::size_t{kFbWidth} * 4);
    return out;
  }
  // The pixels of `r` where the window and `want` differ.
  long differing(const DamageRect& r, const std::vector<std::uint8_t>& want) const {
    long n = 0;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * kFbWidth + static_cast<std::size_t>(x)) * 4;
        n += std::memcmp(&window->shown[at], &want[at], 3) != 0;
      }
    return n;
  }
};

// A change that the last frame showed uncovered goes straight onto the window, scaled as the whole
// picture would be, and the texture is left for when OpenGL draws from it; the part under an
// overlay is OpenGL's, from a texture brought up to date there.
TEST(RemotePicture, ChangesGoPastOpenGLWhereNothingCoversThem) {
  Fixture f;
  f.texture->uploads.clear();
  f.change({16, 16, 16, 16});
  RemotePicture::Taken taken = f.frame({});
  EXPECT_TRUE(taken.drawn.empty());
  ASSERT_EQ(taken.repainted.size(), 1u);
  EXPECT_EQ(taken.repainted[0], meet(shown_rect({16, 16, 16, 16}, kWidth, kHeight, kPlace), covered_pixels(kPlace)));
  EXPECT_EQ(f.differing(taken.repainted[0], f.scaled()), 0);
  EXPECT_TRUE(f.texture->uploads.empty());

  // Now a menu lies over the tile's lower right: that part is drawn, the rest still goes past.
  const DamageRect menu{50, 50, 120, 100};
  f.frame({menu});
  f.texture->uploads.clear();
  f.change({16, 16, 16, 16});
  taken = f.frame({menu});
  ASSERT_FALSE(taken.drawn.empty());
  for (const DamageRect& d : taken.drawn) EXPECT_EQ(meet(d, menu), d);
  for (const DamageRect& r : taken.repainted) {
    EXPECT_TRUE(meet(r, menu).empty());
    EXPECT_EQ(f.differing(r, f.scaled()), 0);
  }
  ASSERT_EQ(f.texture->uploads.size(), 1u);
  ASSERT_TRUE(f.texture->uploads[0].has_value());
  ASSERT_EQ(f.texture->uploads[0]->size(), 1u);
  EXPECT_GE(f.texture->uploads[0]->front().x + f.texture->uploads[0]->front().w, 32u);
  // A strip across the top and a button well below it: the texture is wanted under each, not in
  // the rows between them.
  const DamageRect strip{0, 6, kFbWidth, 11}, button{60, 80, 90, 100};
  f.frame({strip, button});
  f.texture->uploads.clear();
  f.change({0, 0, kWidth, kHeight});
  f.frame({strip, button});
  ASSERT_EQ(f.texture->uploads.size(), 1u);
  ASSERT_TRUE(f.texture->uploads[0].has_value());
  ASSERT_EQ(f.texture->uploads[0]->size(), 2u);
  for (const engine::TileRect& r : *f.texture->uploads[0]) EXPECT_LT(r.h, kHeight / 3) << r.y;
  // Without a road past OpenGL, everything is drawn.
  Fixture plain(false);
  plain.change({16, 16, 16, 16});
  taken = plain.frame({});
  EXPECT_TRUE(taken.repainted.empty());
  EXPECT_FALSE(taken.drawn.empty());
  EXPECT_FALSE(plain.picture->dot_direct());
}

// Rows the decoder knows to be one colour reach the window as fills of the colour they scale to,
// beside the overlays and the parts that are scaled; the window shows what scaling would show,
// and so does the dot moved over a filled part and away.
TEST(RemotePicture, PartsKnownToBeOneColourAreFilled) {
  Fixture f;
  engine::RemoteScreen& s = f.shared.screen;
  const std::uint8_t rgba[4] = {30, 140, 220, 255};
  std::uint32_t colour = 0;
  std::memcpy(&colour, rgba, 4);
  // The upper half one colour; the lower half one colour too, but not known to be.
  for (std::size_t i = 0; i < s.pixels.size(); i += 4) std::memcpy(&s.pixels[i], rgba, 4);
  s.flat.reset(kWidth, kHeight, colour);
  s.flat.forget({0, kHeight / 2, kWidth, kHeight - kHeight / 2});
  s.dirty.push_back({0, 0, kWidth, kHeight});
  ++s.frames;
  const DamageRect menu{50, 10, 120, 40};
  f.frame({menu});
  f.window->fills.clear();
  f.window->fill_calls = 0;
  f.window->puts.clear();
  s.dirty.push_back({0, 0, kWidth, kHeight});
  ++s.frames;
  const RemotePicture::Taken taken = f.frame({menu});
  ASSERT_GT(f.window->fills.size(), 1u);
  EXPECT_EQ(f.window->fill_calls, 1) << "the parts of one colour go in one fill";
  ASSERT_FALSE(f.window->puts.empty());
  const std::vector<std::uint8_t> want = f.scaled();
  for (const platform::WindowPicture::Rect& r : f.window->fills) {
    const DamageRect d{r.x, r.y, r.x + r.width, r.y + r.height};
    EXPECT_TRUE(meet(d, menu).empty());
    EXPECT_EQ(f.differing(d, want), 0);
    EXPECT_LT(d.y0, kFbHeight / 2);
  }
  for (const DamageRect& r : taken.repainted) EXPECT_EQ(f.differing(r, want), 0);
  const PointerDot dot{30, 20, 1};
  f.picture->move_dot(dot, kWidth, kHeight);
  EXPECT_GT(f.differing(dot.box(), want), 20);
  f.picture->move_dot(std::nullopt, kWidth, kHeight);
  EXPECT_EQ(f.differing(dot.box(), want), 0);
}

// The host pointer's dot goes onto the window past OpenGL, and where it was the picture comes back.
TEST(RemotePicture, TheDotMovesOverThePictureAndLeavesNothingBehind) {
  Fixture f;
  ASSERT_TRUE(f.picture->dot_direct());
  const PointerDot first{40, 40, 1}, second{90, 70, 1};
  f.picture->move_dot(first, kWidth, kHeight);
  const std::vector<std::uint8_t> picture = f.scaled();
  EXPECT_GT(f.differing(first.box(), picture), 20);
  f.picture->move_dot(second, kWidth, kHeight);
  EXPECT_EQ(f.differing(first.box(), picture), 0);
  EXPECT_GT(f.differing(second.box(), picture), 20);
  // Under an overlay it is not drawn; gone, the picture is back.
  f.frame({second.box()}, second);
  f.picture->move_dot(std::nullopt, kWidth, kHeight);
  f.frame({});
  const std::size_t puts = f.window->puts.size();
  f.frame({}, std::nullopt);
  EXPECT_EQ(f.window->puts.size(), puts) << "nothing moved, nothing to put";
  // A move shorter than the dot: where the old box meets the new one the dot is blended once.
  const PointerDot near{first.cx + 2, first.cy + 1, 1};
  f.picture->move_dot(first, kWidth, kHeight);
  f.picture->move_dot(near, kWidth, kHeight);
  std::vector<std::uint8_t> want = picture;
  near.draw(want.data(), std::size_t{kFbWidth} * 4, meet(near.box(), covered_pixels(kPlace)));
  EXPECT_EQ(f.differing(meet(near.box(), first.box()), want), 0);
}

// A window that stops taking pictures hands everything to OpenGL, once.
TEST(RemotePicture, AFailedRoadPastOpenGLLeavesEverythingToIt) {
  Fixture f;
  f.window->fail_put = true;
  f.change({0, 0, 8, 8});
  RemotePicture::Taken taken = f.frame({});
  ASSERT_EQ(f.given_up.size(), 1u);
  EXPECT_EQ(f.given_up[0], "the window is gone");
  EXPECT_FALSE(f.picture->dot_direct());
  f.change({40, 30, 8, 8});
  taken = f.frame({});
  EXPECT_TRUE(taken.repainted.empty());
  ASSERT_EQ(taken.drawn.size(), 1u);
  EXPECT_EQ(taken.drawn[0], meet(shown_rect({40, 30, 8, 8}, kWidth, kHeight, kPlace), {0, 0, kFbWidth, kFbHeight}));
  EXPECT_EQ(f.given_up.size(), 1u);
}

}  // namespace
}  // namespace ui
