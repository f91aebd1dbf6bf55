#include "x11_actions.h"

#include <X11/Xlib.h>

namespace ui_test {

bool drop_focus() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XSetInputFocus(d, None, RevertToNone, CurrentTime);
  XCloseDisplay(d);
  return true;
}

bool request_close(std::uint64_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XCloseDisplay(d);
  return true;
}

}  // namespace ui_test
