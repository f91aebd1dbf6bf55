// Keys, typed characters and mouse buttons as they came, handed to the GUI toolkit a frame at a
// time. The toolkit reads a key or a button as held or not once per frame, takes a frame's typed
// text before its keys, and gives a text field that a click has just made active no keys or text
// in that frame. A burst of input that reaches one slow frame (the first one, which builds the
// fonts, or any frame on a loaded machine) would lose its order or part of itself: a tap pressed
// and released between two frames, Ctrl+A followed by typing, a click into a field followed by
// typing. Each frame therefore takes only the longest start of the queue that keeps the meaning.
#pragma once

#include <cstddef>
#include <deque>

namespace ui {

struct InputEvent {
  enum class Kind { Key, Char, MouseButton };
  Kind kind = Kind::Key;
  int code = 0;      // the key (GLFW key code) or mouse button; the character for Char
  int scancode = 0;  // keys only
  int action = 0;    // GLFW_PRESS, GLFW_RELEASE or GLFW_REPEAT (keys and buttons)
  int mods = 0;
  // For a button: where the pointer was when it went down or up (points), when known.
  bool placed = false;
  float x = 0, y = 0;
};

// How many events from the front of `queue` one frame may take (at least one when any is queued).
std::size_t events_for_one_frame(const std::deque<InputEvent>& queue);

}  // namespace ui
