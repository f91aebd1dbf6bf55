#include "ui/input_trickle.h"

#include <GLFW/glfw3.h>

#include <set>

namespace ui {
namespace {

// Keys whose press typed text never depends on: printable keys and the keypad type characters of
// their own, Shift only changes which one.
bool only_types(int key) {
  if (key >= GLFW_KEY_SPACE && key <= GLFW_KEY_WORLD_2) return true;
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_EQUAL && key != GLFW_KEY_KP_ENTER) return true;
  return key == GLFW_KEY_LEFT_SHIFT || key == GLFW_KEY_RIGHT_SHIFT;
}

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

}  // namespace

std::size_t events_for_one_frame(const std::deque<InputEvent>& queue) {
  std::set<int> keys_changed;
  bool button_changed = false, button_pressed = false, key_changed = false, text_typed = false;
  bool editing_key_changed = false, other_key_pressed = false;
  std::size_t n = 0;
  for (const InputEvent& e : queue) {
    if (n > 0) {
      switch (e.kind) {
        case InputEvent::Kind::MouseButton:
          // A click starts a frame of its own: what came before it acts on what was there before.
          if (button_changed || key_changed || text_typed) return n;
          break;
        case InputEvent::Kind::Key:
          // A second change of one key waits (a tap shows as held for one frame); a key after a
          // click waits for the frame where the clicked field is active. Keys after typed text
          // may share its frame: the toolkit takes the text first.
          if (e.action != GLFW_REPEAT && (keys_changed.count(e.code) > 0 || button_pressed)) return n;
          // The frame of a shortcut's key sees the modifiers as they were when it was pressed,
          // even where Ctrl comes up before the letter does.
          if (e.action != GLFW_REPEAT && is_modifier(e.code) && other_key_pressed) return n;
          break;
        case InputEvent::Kind::Char:
          // Text after a shortcut or an editing key would be taken before it; text after a click
          // would reach a field that is not active yet.
          if (editing_key_changed || button_pressed) return n;
          break;
      }
    }
    switch (e.kind) {
      case InputEvent::Kind::MouseButton:
        button_changed = true;
        if (e.action == GLFW_PRESS) button_pressed = true;
        break;
      case InputEvent::Kind::Key:
        if (e.action != GLFW_REPEAT) {
          keys_changed.insert(e.code);
          key_changed = true;
          if (!only_types(e.code)) editing_key_changed = true;
          if (e.action == GLFW_PRESS && !is_modifier(e.code)) other_key_pressed = true;
        }
        break;
      case InputEvent::Kind::Char:
        text_typed = true;
        break;
    }
    ++n;
  }
  return n;
}

}  // namespace ui
