// The viewer's input forwarding as plain logic, free of the GUI toolkit: the window collects one
// frame's input in a FrameInput (keys, buttons, wheel turns and pointer motion in the order they
// happened, with the modifier keys held at each key), and forward_input turns it into the
// messages for the host, in that order, and the hotkeys of the frame.
// Keys are named by their GLFW key numbers (physical keys, named after the US layout); they
// travel as Windows virtual-key codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/session_messages.h"
#include "ui/viewer_layout.h"

namespace ui {

// The virtual-key code a key travels as; none for a key that is not sent.
std::optional<std::uint16_t> virtual_key(int glfw_key);

// The local pointer icon of a remote cursor shape.
enum class CursorIcon {
  Hidden, Arrow, Text, PointingHand, Wait, Crosshair, ResizeHorizontal, ResizeVertical, ResizeNwSe, ResizeNeSw,
  Move, NotAllowed, Progress, Grabbing,
};
CursorIcon cursor_icon(std::uint8_t shape);

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool operator==(const Modifiers&) const = default;
};

// One happening of the frame. A modifier key's own press or release is a ModifiersChanged event;
// Ctrl+C, Ctrl+X and Ctrl+V arrive as Copy, Cut and Paste (their C, X or V is not a Key event);
// Paste carries the local clipboard's text. Button is a mouse button going down or up, Wheel a turn
// of the wheel (in points; turns in a row add up into one), Motion the pointer moving (moves in a
// row are one: the frame knows only where the pointer is at its end, FrameInput::pointer).
struct FrameEvent {
  enum class Kind { Key, ModifiersChanged, Copy, Cut, Paste, Button, Wheel, Motion };
  Kind kind = Kind::Key;
  int key = 0;  // GLFW key number for Kind::Key; the GLFW button number for Kind::Button
  bool pressed = false;
  bool repeat = false;  // an auto-repeated press
  Modifiers modifiers;  // held right after this event
  std::string text;     // Paste
  float wheel_x = 0;    // Wheel
  float wheel_y = 0;
};

// What the window saw in one frame.
struct FrameInput {
  bool image_shown = false;  // the remote texture exists
  bool focused = false;
  Modifiers modifiers;  // held now (after the frame's last event)
  bool hangul = false;  // the IME keys polled now
  bool hanja = false;
  bool hovered = false;                 // the pointer is over the image
  std::optional<RemotePoint> pointer;   // the remote pixel under it, when on the image
  std::vector<FrameEvent> events;
  bool menu_open = false;  // the viewer's menu is open: keys typed now stay in the viewer
};

// What forward_input remembers between frames: the states last sent.
struct InputState {
  Modifiers sent;
  // Shift, Ctrl and Alt as held here (as last seen), and those held for a hotkey: the host is told
  // of those only with a key, button or wheel turn that comes while they are still held.
  Modifiers held;
  Modifiers spent;
  // Since when a press of Shift, Ctrl or Alt waits to be sent: it goes with the key, button, wheel
  // turn or pointer motion it modifies, as a tap of its own when let go first, or after
  // kModifierWait held alone; so the modifiers of a hotkey typed as such never reach the host.
  std::optional<std::chrono::steady_clock::time_point> modifiers_waiting_since;
  // Keys whose press reached the host: only their releases go.
  std::set<int> keys_down;
  bool hangul = false;
  bool hanja = false;
  struct PointerSent {
    RemotePoint at;
    std::chrono::steady_clock::time_point when;
  };
  std::optional<PointerSent> pointer;
  // Keys whose press was a hotkey: their release is kept back too, whatever is held by then.
  std::set<int> held_back;
  // Buttons pressed off the image (on the viewer's own controls or its margins) and still held:
  // neither their press nor their release reaches the host, nor any pointer move meanwhile.
  bool held_elsewhere[3] = {false, false, false};
};

struct Hotkeys {
  bool toggle_menu = false;        // Ctrl+Shift+M
  bool toggle_full_screen = false; // Ctrl+Shift+W
  bool disconnect = false;         // Ctrl+Alt+`
};

struct ForwardedInput {
  std::vector<engine::ViewerMessage> messages;
  Hotkeys hotkeys;
  // A frame is wanted then to send the modifiers held back (InputState::modifiers_waiting_since).
  std::optional<std::chrono::steady_clock::time_point> look_again;
};

// How long a press of Shift, Ctrl or Alt alone waits for what it modifies: longer than the
// moments between the keys of a hotkey typed by hand, short enough that a modifier held on its
// own (a Shift held for the host's sake) reaches the host while it is held.
inline constexpr std::chrono::milliseconds kModifierWait{500};

// The messages of one frame, in order: pointer move, buttons (a button pressed off the image is
// not sent, neither down nor up, and no move is sent while it is held), wheel, then the keyboard:
// copy/cut/paste and keys (repeats dropped, hotkey keys kept back, unmapped keys dropped), each
// after the modifiers it goes with (Shift 16, Ctrl 17, Alt 18; releases go as they happen, presses
// as InputState::modifiers_waiting_since says), then the modifiers as they are now (all released without
// focus) and the IME keys (21, 25). Neither a hotkey's key nor its modifiers reach the host. While
// the menu is open (or opens by Ctrl+Shift+M in this frame) typed keys stay here: only the releases
// of keys the host saw pressed go. Nothing is sent before the image is shown; hotkeys are seen in
// any case.
ForwardedInput forward_input(InputState& state, const FrameInput& input, std::chrono::steady_clock::time_point now);

// How many of `events` (in the order they came) one frame takes when the toolkit takes `buttons`
// of the buttons among them (at least one when any is waiting): up to the next button it does not
// take, and up to the first motion after a button it takes (the frame sees the pointer where that
// button went down or up; the moves after it reach the host in the frames after).
std::size_t events_for_frame(const std::deque<FrameEvent>& events, std::size_t buttons);

// Whether the remote cursor gets its dot: it is shown and the pointer is not on the image, or the
// last move was sent more than 300 ms ago and the remote cursor is 7 or more pixels away from it.
bool shows_cursor_dot(const InputState& state, bool hovered, std::optional<engine::RemoteCursor> cursor,
                      std::uint8_t shape, std::uint32_t width, std::uint32_t height,
                      std::chrono::steady_clock::time_point now);

}  // namespace ui
