#include "ui/viewer_menus.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(ViewerMenusTest, ResolutionRows) {
  const auto rows = resolution_rows(2560, 1440, {0, 0});
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0].label, "원격 그대로");
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[1].label, "내 모니터 (2560×1440)");
  EXPECT_EQ(rows[1].size, (viewer::Resolution{2560, 1440}));
  EXPECT_EQ(rows[2].label, "3840×2160");
  EXPECT_EQ(rows[2].aspect, "16:9");
  EXPECT_EQ(rows[16].label, "1024×768");
  EXPECT_EQ(rows[16].aspect, "4:3");
  EXPECT_EQ(resolution_text({0, 0}), "원격 그대로");
  EXPECT_EQ(resolution_text({1280, 720}), "1280×720");

  // The requested size carries the mark (here on both the monitor row and its common size).
  const auto marked = resolution_rows(1920, 1080, {1920, 1080});
  std::vector<std::string> checked;
  for (const auto& r : marked)
    if (r.checked) checked.push_back(r.label);
  EXPECT_EQ(checked, (std::vector<std::string>{"내 모니터 (1920×1080)", "1920×1080"}));
  EXPECT_EQ(resolution_rows(10000, 5000, {})[1].label, "내 모니터 (8192×4320)");
  EXPECT_EQ(resolution_rows(0, 1080, {})[1].label, "내 모니터 (1920×1080)");
}

// A frame of the button: pressed (on the button) this frame, held, pointer, and where the press
// event happened when the window knows it.
struct Frame {
  bool pressed;
  bool down;
  Vec2 pointer;
  std::optional<Vec2> press_at = std::nullopt;
};

ButtonAction run(const std::vector<Frame>& frames, Vec2& fractions) {
  const Rect window{0, 0, 1000, 500};
  ButtonDrag drag;
  ButtonAction last = ButtonAction::None;
  for (const Frame& f : frames) {
    last = update_button(drag, fractions, window, button_rect(window, fractions), f.pressed, f.down, f.pointer,
                         f.press_at);
  }
  EXPECT_FALSE(drag.active);
  return last;
}

TEST(ViewerMenusTest, ButtonClickOrDrag) {
  Vec2 place{0.06f, 0.08f};  // the button at (60, 40)
  // A click, also one pressed and released within one frame, toggles the menu.
  EXPECT_EQ(run({{true, true, {70, 50}}, {false, false, {70, 50}}}, place), ButtonAction::ToggleMenu);
  EXPECT_EQ(run({{true, false, {70, 50}}}, place), ButtonAction::ToggleMenu);
  // 2 points of movement still count as a click and move nothing.
  EXPECT_EQ(run({{true, true, {70, 50}}, {false, true, {72, 52}}, {false, false, {72, 52}}}, place),
            ButtonAction::ToggleMenu);
  EXPECT_EQ(place, (Vec2{0.06f, 0.08f}));
  // 10 points move the button by 10 and save its place.
  EXPECT_EQ(run({{true, true, {70, 50}}, {false, true, {80, 50}}, {false, false, {80, 50}}}, place),
            ButtonAction::SavePlace);
  EXPECT_FLOAT_EQ(place.x, 0.07f);
  EXPECT_FLOAT_EQ(place.y, 0.08f);
  // A press elsewhere is no click of the button.
  EXPECT_EQ(run({{false, true, {500, 300}}, {false, false, {500, 300}}}, place), ButtonAction::None);
}

// A drag is a drag however the input is batched: the press and both moves in one frame (the frame
// sees the pointer's last place; the press event's place comes from the window), or the moves
// seen only by the release's frame.
TEST(ViewerMenusTest, DragWhateverTheFramesSaw) {
  Vec2 place{0.06f, 0.08f};
  EXPECT_EQ(run({{true, true, {80, 50}, Vec2{70, 50}}, {false, false, {80, 50}}}, place), ButtonAction::SavePlace);
  EXPECT_FLOAT_EQ(place.x, 0.07f);
  place = {0.06f, 0.08f};
  EXPECT_EQ(run({{true, true, {70, 50}, Vec2{70, 50}}, {false, false, {80, 50}}}, place), ButtonAction::SavePlace);
  EXPECT_FLOAT_EQ(place.x, 0.07f);
  place = {0.06f, 0.08f};
  EXPECT_EQ(run({{true, false, {80, 50}, Vec2{70, 50}}}, place), ButtonAction::SavePlace);
}

}  // namespace
}  // namespace ui
