#include "viewer/viewer_state.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace viewer
