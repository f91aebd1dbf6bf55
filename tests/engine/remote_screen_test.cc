#include "engine/remote_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One flat-coloured BGRA tile as the host would send it.
EncodedTile solid_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  const Bytes pixels(std::size_t{w} * h * 4, 0x80);
  EncodedTile t = encode_tile(pixels, w, {0, 0, w, h}, false, 75);
  t.x = x;
  t.y = y;
  return t;
}

class RemoteScreenTest : public testing::Test {
 protected:
  // Encodes, decodes and applies, as the viewer's receive loop does.
  void receive(const HostMessage& message) {
    const Bytes plaintext = encode_host_message(message);
    auto received = receive_host_message(plaintext, clock_);
    ASSERT_TRUE(received.ok()) << received.error().message;
    apply_host_message(screen_, *received);
  }

  core::FakeClock clock_;
  RemoteScreen screen_;
};

TEST_F(RemoteScreenTest, WelcomeSetsTheSizeAndClearsThePicture) {
  screen_.pixels.assign(8, 0xFF);
  receive(Welcome{300, 200, "host", ""});
  EXPECT_EQ(screen_.width, 300u);
  EXPECT_EQ(screen_.height, 200u);
  EXPECT_EQ(screen_.pixels, Bytes(300 * 200 * 4, 0));
  EXPECT_EQ(screen_.frames, 0u);
}

TEST_F(RemoteScreenTest, FramesPlaceTilesAndTrackWhatChanged) {
  receive(Welcome{1, 1, "host", ""});  // the host had no picture yet
  // A new size: cleared picture, whole frame marked, no rectangles kept.
  const FrameUpdate first{1, 128, 64, {solid_tile(0, 0, 64, 64)}};
  receive(first);
  EXPECT_EQ(screen_.width, 128u);
  EXPECT_TRUE(screen_.full_upload);
  EXPECT_TRUE(screen_.dirty.empty());
  EXPECT_NEAR(screen_.pixels[0], 0x80, 2);
  EXPECT_EQ(screen_.pixels[3], 255);
  EXPECT_EQ(screen_.pixels[64 * 4 + 3], 0);  // right half still cleared
  EXPECT_EQ(screen_.frames, 1u);
  EXPECT_EQ(screen_.bytes, encode_host_message(first).size());

  // Same size, after the drawer took the picture: one rectangle per tile placed; a tile that does
  // not decode is skipped and the frame still counts.
  screen_.full_upload = false;
  EncodedTile broken = solid_tile(0, 0, 8, 8);
  broken.jpeg.assign(10, 0);
  receive(FrameUpdate{2, 128, 64, {solid_tile(64, 0, 64, 64), broken, solid_tile(0, 0, 64, 32)}});
  EXPECT_EQ(screen_.dirty, (std::vector<TileRect>{{64, 0, 64, 64}, {0, 0, 64, 32}}));
  EXPECT_FALSE(screen_.full_upload);
  EXPECT_EQ(screen_.frames, 2u);
}

// A large screen's memory comes back: the picture's buffer shrinks with the screen, and the
// receiving thread's decode buffer is freed when asked (a smaller screen, the session's end).
TEST_F(RemoteScreenTest, LargeScreenMemoryComesBack) {
  receive(Welcome{1, 1, "host", ""});
  receive(FrameUpdate{1, 4096, 4096, {solid_tile(0, 0, 1024, 1024)}});
  EXPECT_GE(screen_.pixels.capacity(), std::size_t{4096} * 4096 * 4);
  EXPECT_GE(decode_buffer_capacity(), std::size_t{1024} * 1024 * 4);
  receive(FrameUpdate{2, 640, 480, {solid_tile(0, 0, 64, 64)}});
  EXPECT_EQ(screen_.pixels.capacity(), std::size_t{640} * 480 * 4);
  release_decode_buffer();
  EXPECT_EQ(decode_buffer_capacity(), 0u);
}

// Tiles are decoded only while their summed area fits the frame's: a record of many frame-sized
// tiles cannot make the viewer hold several frames' worth of decoded pixels. The frame still counts.
TEST_F(RemoteScreenTest, TilesBeyondTheFrameAreaAreNotDecoded) {
  struct Case {
    const char* name;
    std::vector<EncodedTile> tiles;
    std::vector<bool> decoded;
  };
  const Case cases[] = {
      {"exactly the frame's area", {solid_tile(0, 0, 64, 32), solid_tile(0, 32, 64, 32)}, {true, true}},
      {"one tile too many", {solid_tile(0, 0, 64, 64), solid_tile(0, 0, 8, 8)}, {true, false}},
      {"the same rectangle again and again",
       {solid_tile(0, 0, 64, 48), solid_tile(0, 0, 64, 48), solid_tile(0, 0, 8, 8)},
       {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameUpdate frame{1, 64, 64, c.tiles};
    auto received = receive_host_message(encode_host_message(frame), clock_);
    ASSERT_TRUE(received.ok());
    ASSERT_EQ(received->decoded_tiles.size(), c.decoded.size());
    for (std::size_t i = 0; i < c.decoded.size(); ++i)
      EXPECT_EQ(received->decoded_tiles[i], c.decoded[i]) << i;
    screen_ = RemoteScreen{};
    apply_host_message(screen_, *received);
    EXPECT_EQ(screen_.frames, 1u);
  }
}

TEST_F(RemoteScreenTest, TooManyRectanglesBecomeTheWholeFrame) {
  const EncodedTile small = solid_tile(0, 0, 8, 8);
  for (const std::size_t count : {kMaxDirtyRects, kMaxDirtyRects + 1}) {
    SCOPED_TRACE(count);
    screen_ = RemoteScreen{};
    receive(Welcome{128, 64, "host", ""});
    receive(FrameUpdate{1, 128, 64, std::vector<EncodedTile>(count, small)});
    EXPECT_EQ(screen_.full_upload, count > kMaxDirtyRects);
    EXPECT_EQ(screen_.dirty.size(), count > kMaxDirtyRects ? 0 : count);
  }
}

TEST_F(RemoteScreenTest, CursorClipboardNoticeAndStats) {
  receive(Cursor{-3, 40, 2});
  receive(ClipboardText{"복사한 글"});
  receive(Notice{"원격 컴퓨터의 원래 해상도"});
  receive(Stats{12'500, 40'000});
  ASSERT_TRUE(screen_.cursor.has_value());
  EXPECT_EQ(screen_.cursor->x, -3);
  EXPECT_EQ(screen_.cursor->y, 40);
  EXPECT_EQ(screen_.cursor_shape, 2);
  EXPECT_EQ(screen_.clipboard, "복사한 글");
  EXPECT_EQ(screen_.notice, "원격 컴퓨터의 원래 해상도");
  EXPECT_FLOAT_EQ(screen_.encode_ms, 12.5f);
  EXPECT_FLOAT_EQ(screen_.rtt_ms, 40.f);
  receive(Bye{"연결을 끝냈습니다"});
  EXPECT_EQ(screen_.frames, 0u);
}

TEST_F(RemoteScreenTest, DecodeTimeIsSmoothed) {
  ReceivedHostMessage frame{FrameUpdate{1, 8, 8, {}}, 17, {}, 10.f};
  apply_host_message(screen_, frame);
  EXPECT_FLOAT_EQ(screen_.decode_ms, 10.f);
  frame.decode_ms = 20.f;
  apply_host_message(screen_, frame);
  EXPECT_FLOAT_EQ(screen_.decode_ms, 12.f);
}

TEST_F(RemoteScreenTest, MalformedMessagesAreRefusedBeforeTheScreen) {
  const Bytes bad = {2, 1, 0, 0, 0, 0x01, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};  // 8193 wide
  EXPECT_EQ(receive_host_message(bad, clock_).error(), core::invalid_data("bad session message"));
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// A tile of one colour (its first byte tells it apart from the others).
EncodedTile coloured_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  const Bytes pixels(std::size_t{w} * h * 4, shade);
  EncodedTile t = encode_tile(pixels, w, {0, 0, w, h}, false, 90);
  t.x = x;
  t.y = y;
  return t;
}

std::vector<TileRect> rects_of(const std::vector<EncodedTile>& tiles) {
  std::vector<TileRect> rects;
  for (const EncodedTile& t : tiles) rects.push_back({t.x, t.y, t.w, t.h});
  return rects;
}

// Tiles a later tile covers cell by cell are dropped undecoded; whatever still shows somewhere is
// kept, in the order it came, so that placing them in turn gives the newest picture.
TEST(PendingTiles, KeepsWhatStillShowsInTheOrderItCame) {
  struct Case {
    std::string name;
    std::vector<TileRect> added;
    std::vector<TileRect> kept;
  };
  // A 1000 x 200 picture: 16 x 4 cells, the last column 40 wide, the last row 8 high.
  const std::vector<Case> cases = {
      {"the same place again", {{0, 0, 64, 64}, {0, 0, 64, 64}}, {{0, 0, 64, 64}}},
      {"a row, then all of it again in pieces",
       {{0, 0, 1000, 64}, {0, 0, 640, 64}, {640, 0, 360, 64}},
       {{0, 0, 640, 64}, {640, 0, 360, 64}}},
      {"a row, then part of it", {{0, 0, 1000, 64}, {0, 0, 640, 64}}, {{0, 0, 1000, 64}, {0, 0, 640, 64}}},
      {"edge cells end with the picture", {{960, 192, 40, 8}, {896, 128, 104, 72}}, {{896, 128, 104, 72}}},
      {"a tile off the grid covers no cell whole", {{0, 0, 64, 64}, {10, 0, 64, 64}}, {{0, 0, 64, 64}, {10, 0, 64, 64}}},
      {"a later tile under an earlier one keeps both", {{0, 0, 64, 64}, {0, 0, 128, 128}, {0, 0, 64, 64}},
       {{0, 0, 128, 128}, {0, 0, 64, 64}}},
      {"outside the picture", {{1000, 0, 64, 64}, {0, 200, 64, 64}, {0, 0, 0, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTiles pending;
    pending.reset(1000, 200);
    for (const TileRect& r : c.added) pending.add(EncodedTile{r.x, r.y, r.w, r.h, {1, 2, 3}});
    EXPECT_EQ(rects_of(pending.take()), c.kept);
    EXPECT_TRUE(pending.empty());
  }
}

// Tiles that never cover a cell whole (a host off the grid) cannot pile up unnoticed.
TEST(PendingTiles, TilesOffTheGridAreOverBudgetAfterAPicturesWorth) {
  PendingTiles pending;
  pending.reset(128, 64);  // 2 cells
  for (int i = 0; i < 67; ++i) pending.add(EncodedTile{1, 1, 4, 4, {0}});
  EXPECT_FALSE(pending.over_budget());
  pending.add(EncodedTile{1, 1, 4, 4, {0}});
  pending.add(EncodedTile{1, 1, 4, 4, {0}});
  EXPECT_TRUE(pending.over_budget());
  EXPECT_EQ(pending.take().size(), 69u);
  EXPECT_FALSE(pending.over_budget());
  // Large tiles just off the grid never cover their first column: their pixels count, so the
  // decoding never has to hold more than a few pictures' worth.
  pending.reset(1920, 1080);
  pending.add(EncodedTile{1, 0, 1919, 1080, {0}});
  pending.add(EncodedTile{1, 0, 1919, 1080, {0}});
  EXPECT_FALSE(pending.over_budget());
  pending.add(EncodedTile{1, 0, 1919, 1080, {0}});
  EXPECT_TRUE(pending.over_budget());
}

// Encoded frames decoded later give the picture that decoding each frame on arrival gives, and
// the same rectangles to upload, through the decode buffer or straight into the picture (frame 3's
// tiles share a cell with frame 2's: that batch goes through the buffer); tiles taken before the
// picture changed size are not placed.
TEST(PendingTiles, DecodingLaterGivesThePictureOfDecodingEachFrame) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "through the buffer");
    core::FakeClock clock;
    DecodeBuffer buffer;
    RemoteScreen now, later;
    auto decode = [&](PendingDecode& work) {
      if (in_place) decode_pending_in_place(later, work, clock, buffer);
      else decode_pending(work, clock, buffer);
    };
    const std::vector<FrameUpdate> frames = {
        {1, 256, 128, {coloured_tile(0, 0, 256, 64, 30), coloured_tile(0, 64, 256, 64, 60)}},
        {2, 256, 128, {coloured_tile(0, 0, 128, 64, 90), coloured_tile(192, 64, 64, 64, 120)}},
        {3, 256, 128, {coloured_tile(0, 0, 64, 64, 150), coloured_tile(10, 70, 64, 40, 200)}},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Bytes plaintext = encode_host_message(frames[i]);
      auto decoded = receive_host_message(plaintext, clock);
      ASSERT_TRUE(decoded.ok());
      apply_host_message(now, *decoded);
      auto encoded = receive_encoded_host_message(plaintext);
      ASSERT_TRUE(encoded.ok());
      apply_host_message(later, std::move(*encoded));
      if (i == 0) {  // the drawer took the first picture whole
        now.full_upload = later.full_upload = false;
        PendingDecode work = take_pending(later);
        decode(work);
        EXPECT_EQ(work.in_place, in_place);
        place_pending(later, work);
        EXPECT_EQ(later.pixels, now.pixels);
        later.full_upload = false;
        later.dirty.clear();
        now.dirty.clear();
      }
    }
    EXPECT_EQ(later.frames, 3u);
    EXPECT_EQ(later.bytes, now.bytes);
    PendingDecode work = take_pending(later);
    EXPECT_EQ(work.tiles.size(), 4u);  // frame 2's first tile was covered by nothing whole: kept
    decode(work);
    EXPECT_FALSE(work.in_place);
    place_pending(later, work);
    EXPECT_EQ(later.pixels, now.pixels);
    std::vector<TileRect> now_dirty = now.dirty, later_dirty = later.dirty;
    auto order = [](const TileRect& a, const TileRect& b) {
      return std::tie(a.y, a.x, a.w, a.h) < std::tie(b.y, b.x, b.w, b.h);
    };
    std::sort(now_dirty.begin(), now_dirty.end(), order);
    std::sort(later_dirty.begin(), later_dirty.end(), order);
    now_dirty.erase(std::unique(now_dirty.begin(), now_dirty.end()), now_dirty.end());
    EXPECT_TRUE(std::includes(now_dirty.begin(), now_dirty.end(), later_dirty.begin(), later_dirty.end(), order));

    // Taken, then the picture changes size before they are placed: they belong to the old one.
    apply_host_message(later, std::move(*receive_encoded_host_message(encode_host_message(frames[1]))));
    PendingDecode stale = take_pending(later);
    if (!in_place) decode(stale);  // in place, the pass keeps the size from changing until it ends
    apply_host_message(later, std::move(*receive_encoded_host_message(encode_host_message(Welcome{64, 64, "host", ""}))));
    if (in_place) decode(stale);
    place_pending(later, stale);
    EXPECT_EQ(later.pixels, Bytes(64 * 64 * 4, 0));
  }
}

// Straight into the picture, a tile that does not decode (its data cut short after a sound header)
// leaves the pixels under it as they were, unmarked.
TEST(PendingTiles, DecodingInPlaceLeavesWhatDidNotDecode) {
  core::FakeClock clock;
  DecodeBuffer buffer;
  RemoteScreen screen;
  auto receive = [&](const FrameUpdate& frame) {
    apply_host_message(screen, std::move(*receive_encoded_host_message(encode_host_message(frame))));
  };
  auto pass = [&] {
    PendingDecode work = take_pending(screen);
    decode_pending_in_place(screen, work, clock, buffer);
    EXPECT_TRUE(work.in_place);
    place_pending(screen, work);
  };
  receive({1, 192, 64, {coloured_tile(0, 0, 192, 64, 40)}});
  pass();
  screen.full_upload = false;
  screen.dirty.clear();

  // A tile with detail, cut in the middle of its pixel data: the decoder writes its first rows
  // before it finds the end.
  Bytes detail(64 * 64 * 4);
  for (std::size_t i = 0; i < detail.size(); ++i) detail[i] = static_cast<std::uint8_t>(150 + (i * 2654435761u >> 26));
  EncodedTile cut = encode_tile(detail, 64, {0, 0, 64, 64}, false, 90);
  cut.x = 64;
  cut.jpeg.resize(cut.jpeg.size() * 3 / 4);
  receive({2, 192, 64, {coloured_tile(0, 0, 64, 64, 120), cut}});
  pass();
  auto shade = [&](std::uint32_t x, std::uint32_t y) { return screen.pixels[(std::size_t{y} * 192 + x) * 4]; };
  EXPECT_NEAR(shade(30, 30), 120, 3);   // decoded
  for (const std::uint32_t y : {1u, 30u, 60u}) EXPECT_NEAR(shade(100, y), 40, 3) << y;  // cut short: as it was
  ASSERT_EQ(screen.dirty.size(), 1u);
  EXPECT_EQ(screen.dirty[0], (TileRect{0, 0, 64, 64}));
}

// Two decoders' batches can end in either order: a batch taken first and placed last goes only
// where no later batch wrote, so the picture ends with the newest pixels everywhere.
TEST(PendingTiles, ABatchPlacedAfterANewerOneKeepsTheNewerPixels) {
  core::FakeClock clock;
  RemoteScreen screen;
  auto receive = [&](const FrameUpdate& frame) {
    apply_host_message(screen, std::move(*receive_encoded_host_message(encode_host_message(frame))));
  };
  receive({1, 192, 64, {coloured_tile(0, 0, 192, 64, 40)}});
  PendingDecode older = take_pending(screen);
  // The newer batch covers the middle third and a strip off the grid over the first third.
  receive({2, 192, 64, {coloured_tile(64, 0, 64, 64, 200), coloured_tile(8, 16, 16, 8, 120)}});
  PendingDecode newer = take_pending(screen);
  decode_pending(newer, clock);
  place_pending(screen, newer);
  screen.full_upload = false;  // the drawer took the picture
  screen.dirty.clear();
  decode_pending(older, clock);  // the same thread's buffer: decoded after the newer one was placed
  place_pending(screen, older);

  auto shade = [&](std::uint32_t x, std::uint32_t y) { return screen.pixels[(std::size_t{y} * 192 + x) * 4]; };
  EXPECT_NEAR(shade(100, 30), 200, 3);  // the newer tile
  EXPECT_NEAR(shade(12, 20), 120, 3);   // the newer strip
  EXPECT_NEAR(shade(12, 40), 40, 3);    // the older tile where nothing newer came
  EXPECT_NEAR(shade(30, 20), 40, 3);
  EXPECT_NEAR(shade(150, 10), 40, 3);
  // What the late batch placed is marked for the drawer, and nothing of the newer tiles.
  for (const TileRect& r : screen.dirty)
    EXPECT_TRUE(r.x + r.w <= 64 || r.x >= 128) << r.x << "," << r.y << " " << r.w << "x" << r.h;
  EXPECT_FALSE(screen.dirty.empty());
}

}  // namespace
}  // namespace engine
