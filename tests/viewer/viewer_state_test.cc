#include "viewer/viewer_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "viewer_test_support.h"

namespace viewer {
namespace {

TEST(ViewerStateTest, FreshRecords) {
  const ViewerState s = make_viewer_state("사무실 PC", {1600, 900});
  EXPECT_EQ(s.title->get(), "사무실 PC — 연결 중…");
  EXPECT_EQ(s.status->get(), std::nullopt);
  EXPECT_FALSE(s.stop->load());
  EXPECT_EQ(s.resolution->get(), (Resolution{1600, 900}));
  EXPECT_FALSE(s.sender->filled());
  std::lock_guard lock(s.screen->mu);
  EXPECT_EQ(s.screen->screen.width, 0u);
  EXPECT_TRUE(s.screen->screen.pixels.empty());
}

// Input sent between sessions is dropped, never queued for the next one; a new session's sender
// replaces the old one, whose channel then closes.
TEST(ViewerStateTest, SenderSlotDropsWhatComesBetweenSessions) {
  SenderSlot slot;
  EXPECT_FALSE(slot.send(engine::MouseMove{1, 1}));

  auto first = core::channel<engine::ViewerMessage>();
  slot.fill(first.first);
  { auto gone = std::move(first.first); }
  EXPECT_TRUE(slot.send(engine::MouseMove{2, 2}));
  EXPECT_EQ(first.second.try_recv(), engine::ViewerMessage(engine::MouseMove{2, 2}));

  auto second = core::channel<engine::ViewerMessage>();
  slot.fill(second.first);
  { auto gone = std::move(second.first); }
  EXPECT_TRUE(first.second.closed());
  slot.clear();
  EXPECT_FALSE(slot.send(engine::MouseMove{3, 3}));
  EXPECT_TRUE(second.second.closed());
  EXPECT_EQ(second.second.try_recv(), std::nullopt);
}

TEST(ViewerStateTest, WakeReachesOnlyAStoredRepainter) {
  auto screen = std::make_shared<SharedScreen>();
  auto repainter = std::make_shared<viewer_test::CountingRepainter>(screen);
  ContextSlot slot;
  wake_ui(slot);  // before the window put its repainter there: nothing happens
  slot.set(repainter);
  wake_ui(slot);
  wake_ui(slot);
  slot.clear();
  wake_ui(slot);
  EXPECT_EQ(repainter->calls(), 2);
}

// The session and the window ask one decoder, each on its own thread: the picture ends with the
// newest tiles, and the buffer that overlapping tiles need goes when asked.
TEST(ViewerStateTest, OneDecoderForTheSessionAndTheWindow) {
  SharedScreen shared;
  auto arrive = [&](std::uint32_t no, std::uint8_t shade) {
    const std::vector<std::uint8_t> pixels(64 * 64 * 4, shade);
    engine::EncodedTile left = engine::encode_tile(pixels, 64, {0, 0, 64, 64}, false, 90), right = left;
    right.x = 64;
    auto received = engine::receive_encoded_host_message(engine::encode_host_message(engine::FrameUpdate{no, 128, 64, {left, right}}));
    ASSERT_TRUE(received.ok());
    std::lock_guard lock(shared.mu);
    engine::apply_host_message(shared.screen, std::move(*received));
  };
  constexpr std::uint32_t kFrames = 200;
  std::thread session([&] {
    for (std::uint32_t i = 1; i <= kFrames; ++i) {
      arrive(i, static_cast<std::uint8_t>(i));
      if (i % 3 == 0) shared.decoder.decode_now();
    }
  });
  for (int i = 0; i < 200; ++i) shared.decoder.decode_now();  // the window's frames
  session.join();
  shared.decoder.decode_now();
  {
    std::lock_guard lock(shared.mu);
    EXPECT_TRUE(shared.screen.pending.empty());
    EXPECT_NEAR(shared.screen.pixels[0], kFrames, 3);
    EXPECT_NEAR(shared.screen.pixels[(64 + 10) * 4], kFrames, 3);
  }
  // Tiles on the grid went straight into the picture; a batch whose tiles overlap goes through the
  // decoder's buffer, which a session's end frees.
  EXPECT_EQ(shared.decoder.buffer_capacity(), 0u);
  arrive(kFrames + 1, 7);
  {
    const std::vector<std::uint8_t> pixels(16 * 16 * 4, 250);
    engine::EncodedTile off_grid = engine::encode_tile(pixels, 16, {0, 0, 16, 16}, false, 90);
    off_grid.x = 10;
    auto received = engine::receive_encoded_host_message(
        engine::encode_host_message(engine::FrameUpdate{kFrames + 2, 128, 64, {off_grid}}));
    ASSERT_TRUE(received.ok());
    std::lock_guard lock(shared.mu);
    engine::apply_host_message(shared.screen, std::move(*received));
  }
  shared.decoder.decode_now();
  {
    std::lock_guard lock(shared.mu);
    EXPECT_NEAR(shared.screen.pixels[0], 7, 3);
    EXPECT_NEAR(shared.screen.pixels[(10 + 5) * 4], 250, 3);
  }
  EXPECT_GT(shared.decoder.buffer_capacity(), 0u);
  shared.decoder.release_buffer();
  EXPECT_EQ(shared.decoder.buffer_capacity(), 0u);
}

}  // namespace
}  // namespace viewer
