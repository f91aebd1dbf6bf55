#include "engine/remote_screen.h"

#include <gtest/gtest.h>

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
