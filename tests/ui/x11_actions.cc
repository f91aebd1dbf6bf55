#include "x11_actions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>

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

bool press_in_one_batch(const std::string& display, const std::vector<std::pair<std::string, bool>>& steps) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  bool known = true;
  for (const auto& [name, down] : steps) {
    if (name.starts_with("button") && name.size() == 7 && name[6] >= '1' && name[6] <= '7') {
      XTestFakeButtonEvent(d, static_cast<unsigned>(name[6] - '0'), down, CurrentTime);
      continue;
    }
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) {
      known = false;
      break;
    }
    XTestFakeKeyEvent(d, code, down, CurrentTime);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return known;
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

std::string window_pixels(std::uint64_t window, int x, int y, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  std::string pixels;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XImage* image = XGetImage(d, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                                ZPixmap)) {
    for (int row = 0; row < height; ++row)
      for (int column = 0; column < width; ++column) pixels += std::to_string(XGetPixel(image, column, row)) + ",";
    XDestroyImage(image);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return pixels;
}

bool fill_screen_rect(const std::string& display, int x, int y, int width, int height, std::uint32_t rgb) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool warp_pointer(const std::string& display, int x, int y) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

int count_redraws(std::uint64_t window, double seconds) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return -1;
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(d, &event_base, &error_base)) {
    XCloseDisplay(d);
    return -1;
  }
  const Damage damage = XDamageCreate(d, window, XDamageReportNonEmpty);
  XSync(d, False);
  int count = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == event_base + XDamageNotify) {
        ++count;
        XDamageSubtract(d, damage, None, None);  // the next redraw reports again
      }
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  return count;
}

}  // namespace ui_test
