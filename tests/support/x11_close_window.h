// Test helper: asks a top-level window to close as a window manager's close button does, with the
// WM_DELETE_WINDOW message of the ICCCM.
//
// Include it after every other header: Xlib's macros (Status, None, Bool) would spoil ours.
#pragma once

#include <cstdint>
#include <string>

#include <X11/Xlib.h>
#undef Status

namespace test_support {

// False when the display cannot be opened.
inline bool request_window_close(const std::string& display_name, std::uint64_t window) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace test_support
