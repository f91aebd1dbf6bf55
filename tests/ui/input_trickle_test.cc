#include "ui/input_trickle.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui {
namespace {

InputEvent key(int code, int action) { return {InputEvent::Kind::Key, code, 0, action, 0}; }
InputEvent ch(char c) { return {InputEvent::Kind::Char, c, 0, 0, 0}; }
InputEvent button(int action) { return {InputEvent::Kind::MouseButton, GLFW_MOUSE_BUTTON_LEFT, 0, action, 0}; }

// How the queue splits into frames.
std::vector<std::size_t> frames(std::deque<InputEvent> queue) {
  std::vector<std::size_t> sizes;
  while (!queue.empty()) {
    const std::size_t n = events_for_one_frame(queue);
    if (n == 0) break;
    sizes.push_back(n);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return sizes;
}

TEST(InputTrickle, BurstsKeepTheirOrderAcrossFrames) {
  const int P = GLFW_PRESS, R = GLFW_RELEASE;
  struct Case {
    std::string what;
    std::deque<InputEvent> queue;
    std::vector<std::size_t> frames;
  };
  const std::vector<Case> cases = {
      {"typed text shares a frame with its keys", {key('A', P), ch('a'), key('B', P), ch('b')}, {4}},
      {"a tap shows held for one frame", {key(GLFW_KEY_ENTER, P), key(GLFW_KEY_ENTER, R)}, {1, 1}},
      {"Ctrl+A then typing: the text comes after the selection",
       {key(GLFW_KEY_LEFT_CONTROL, P), key('A', P), key('A', R), key(GLFW_KEY_LEFT_CONTROL, R), ch('x')},
       {2, 2, 1}},
      {"Ctrl coming up before the letter still gives Ctrl+A",
       {key(GLFW_KEY_LEFT_CONTROL, P), key('A', P), key(GLFW_KEY_LEFT_CONTROL, R), key('A', R), ch('x')},
       {2, 2, 1}},
      {"text then Backspace share a frame (text is taken first)", {ch('x'), key(GLFW_KEY_BACKSPACE, P)}, {2}},
      {"Backspace then text do not", {key(GLFW_KEY_BACKSPACE, P), ch('x')}, {1, 1}},
      {"a click, then keys and text in the next frame", {button(P), button(R), key('A', P), ch('a')}, {1, 3}},
      {"typing then a click elsewhere", {ch('a'), button(P)}, {1, 1}},
      {"key repeats change nothing", {key('A', P), key('A', GLFW_REPEAT), key('A', GLFW_REPEAT), ch('a')}, {4}},
      {"Shift types capitals in one frame", {key(GLFW_KEY_LEFT_SHIFT, P), key('H', P), ch('H')}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames(c.queue), c.frames) << c.what;
  EXPECT_EQ(events_for_one_frame({}), 0u);
}

}  // namespace
}  // namespace ui
