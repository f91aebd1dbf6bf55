// What a window manager and the user do to windows, for the viewer's end-to-end tests (apart from
// the tests because Xlib's macros clash with GoogleTest's names).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ui_test {

// Takes the keyboard focus away from every window of DISPLAY.
bool drop_focus();
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool request_close(std::uint64_t window);
// Whether the window on `display` shows a drawn picture: before its first frame it is one flat
// colour.
bool window_drawn(const std::string& display, std::uint64_t window);
// The pixels of a rectangle of the window (empty when it cannot be read): compared, not looked into.
std::string window_pixels(std::uint64_t window, int x, int y, int width, int height);
// Fills a rectangle of the root window of the X server `display` with 0xRRGGBB (a host's screen in
// a test); false when the server cannot be reached.
bool fill_screen_rect(const std::string& display, int x, int y, int width, int height, std::uint32_t rgb);
// Moves the pointer of the X server `display` to (x, y) of its screen.
bool warp_pointer(const std::string& display, int x, int y);
// Presses (true) and lets go (false) keys, named as keysyms ("Shift_L"), and mouse buttons
// ("button1" to "button7") on the X server `display`, as the user's hands would, in one batch of
// requests: a client reads the events they cause together. False when the server cannot be reached
// or a name is unknown.
bool press_in_one_batch(const std::string& display, const std::vector<std::pair<std::string, bool>>& steps);
// Counts the window's redraws (damage reports of the X server) over `seconds`.
int count_redraws(std::uint64_t window, double seconds);

}  // namespace ui_test
