#include "x11_actions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

bool window_drawn(const std::string& display, std::uint64_t window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  bool drawn = false;
  // A window partly off the screen cannot be read: that is "not yet", not an end of the test.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
      const unsigned long first = XGetPixel(image, 0, 0);
      for (int y = 0; y < a.height && !drawn; y += 7)
        for (int x = 0; x < a.width && !drawn; x += 7) drawn = XGetPixel(image, x, y) != first;
      XDestroyImage(image);
    }
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return drawn;
}

}  // namespace ui_test
