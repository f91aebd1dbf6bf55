// The viewer's mouse and keyboard, injected into this computer's screen. The arithmetic keeps the
// Windows rules the viewers were written against (pointer positions normalised to 0..65535 of the
// primary screen, wheel data in units of 120, virtual-key codes) as pure functions, so that every
// backend turns the same message into the same event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "platform/primary_monitor.h"

namespace platform {

// The absolute position of (x, y) on a width × height screen in 0..65535 units: each side below 2
// counts as 1, x is clamped to 0..width-1 and y to 0..height-1, then x × 65535 / width (integer).
std::pair<std::int32_t, std::int32_t> normalised_pointer(std::int32_t x, std::int32_t y, std::int32_t width,
                                                         std::int32_t height);
// The pixel that a normalised coordinate names on a side of `size` pixels (rounded to the nearest).
std::int32_t pixel_of_normalised(std::int32_t normalised, std::int32_t size);

// Keys that travel with the extended flag: Page Up to Down arrow (33-40), Insert 45, Delete 46,
// the Windows keys 91 and 92, numeric-pad divide 111, right Control 163 and right Alt 165.
bool is_extended_key(std::uint16_t virtual_key);

// The X keysym of a Windows virtual-key code, or none for a code without one.
std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t virtual_key);

// Most notches one wheel event turns into, per axis: each notch is a button press and release
// sent to the X server, and a viewer may send any value (2,147,483,647 would be 17.9 million
// notches, minutes of work). 100 notches take a few milliseconds.
inline constexpr std::int32_t kMaxWheelNotches = 100;

// Wheel data in units of 120 per notch: the whole notches of carry + delta (sign = direction),
// at most kMaxWheelNotches either way; the rest of a larger value is dropped. The remainder
// within one notch stays in `carry` for the next event of the same axis.
std::int32_t wheel_notches(std::int32_t& carry, std::int32_t delta);

// Injects input into one X display. Used by one thread at a time.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Moves the pointer to (x, y) of the area it works in (see normalised_pointer).
  virtual void mouse_move(std::int32_t x, std::int32_t y) = 0;
  // Button 0 left, 1 right, 2 middle; any other button is ignored, press and release alike.
  virtual void mouse_button(std::uint8_t button, bool down) = 0;
  // Vertical first (positive: away from the user), then horizontal (positive: to the right).
  virtual void wheel(std::int32_t horizontal, std::int32_t vertical) = 0;
  // Codes without a keysym, or keysyms the keyboard map lacks, are ignored.
  virtual void key(std::uint16_t virtual_key, bool down) = 0;
};

// XTest on `display` (empty: DISPLAY); pointer positions are within `area` (an empty source: the
// whole root window), asked at every move.
core::Result<std::unique_ptr<InputInjector>> open_xtest_injector(const std::string& display,
                                                                 ScreenAreaSource area = {});
// SendInput on the input desktop; pointer positions are within `area` (an empty source: the
// primary monitor), asked at every move.
core::Result<std::unique_ptr<InputInjector>> open_sendinput_injector(ScreenAreaSource area = {});

}  // namespace platform
