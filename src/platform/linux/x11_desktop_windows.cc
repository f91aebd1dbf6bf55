#include "platform/desktop_windows.h"

#include <X11/Xatom.h>

#include <memory>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_handles.h"

namespace platform {
namespace {

using x11::DisplayPtr;
using x11::XFreeDeleter;

class X11DesktopWindows : public DesktopWindows {
 public:
  explicit X11DesktopWindows(DisplayPtr display) : display_(std::move(display)) {
    net_wm_pid_ = XInternAtom(display_.get(), "_NET_WM_PID", False);
  }

  std::optional<ProcessWindow> largest_window_of_process(pid_t pid) override {
    Display* d = display_.get();
    x11::ErrorCount trap(d);
    Window root = DefaultRootWindow(d), parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    std::optional<ProcessWindow> best;
    // Top of the stacking order first, so the upper of two equal windows wins.
    for (unsigned i = count; i-- > 0;) {
      Window top = children[i];
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, top, &attributes) || attributes.map_state != IsViewable ||
          attributes.c_class != InputOutput) {
        continue;
      }
      Window client = client_of(top, 2);
      if (client == 0 || window_pid(client) != static_cast<long>(pid)) continue;
      Window owner = 0;
      if (XGetTransientForHint(d, client, &owner)) continue;
      std::int64_t w = attributes.width + 2 * static_cast<std::int64_t>(attributes.border_width);
      std::int64_t h = attributes.height + 2 * static_cast<std::int64_t>(attributes.border_width);
      if (w * h > (best ? best->area : 0)) best = ProcessWindow{top, w * h};
    }
    return best;
  }

  core::Result<RgbaPicture> capture(const ProcessWindow& window) override {
    Display* d = display_.get();
    x11::ErrorCount trap(d);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window.id, &attributes) || trap.errors() > 0)
      return core::not_found("the window is gone");
    const int border = attributes.border_width;
    const int w = attributes.width + 2 * border, h = attributes.height + 2 * border;
    if (w <= 0 || h <= 0) return core::invalid_data("the window is empty");
    x11::ImagePtr image(XGetImage(d, window.id, -border, -border, static_cast<unsigned>(w),
                                                          static_cast<unsigned>(h), AllPlanes, ZPixmap));
    if (!image || trap.errors() > 0) return core::io_error("the window's picture cannot be read");
    RgbaPicture picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    const Visual* visual = attributes.visual;
    std::uint8_t* out = picture.rgba.data();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        unsigned long pixel = XGetPixel(image.get(), x, y);
        *out++ = static_cast<std::uint8_t>(x11::channel_value(pixel, visual->red_mask));
        *out++ = static_cast<std::uint8_t>(x11::channel_value(pixel, visual->green_mask));
        *out++ = static_cast<std::uint8_t>(x11::channel_value(pixel, visual->blue_mask));
        *out++ = 255;
      }
    }
    return picture;
  }

 private:
  long window_pid(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_.get(), w, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) != Success) {
      return -1;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    if (type != XA_CARDINAL || format != 32 || items != 1) return -1;
    return *reinterpret_cast<long*>(data);
  }

  // The window that carries the client's properties: the top-level window itself, or, under a
  // window manager that frames its clients, a window inside the frame.
  Window client_of(Window w, int depth) {
    if (window_pid(w) >= 0) return w;
    if (depth == 0) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_.get(), w, &root, &parent, &children, &count)) return 0;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = 0; i < count; ++i) {
      if (Window client = client_of(children[i], depth - 1)) return client;
    }
    return 0;
  }

  DisplayPtr display_;
  Atom net_wm_pid_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<DesktopWindows>> open_desktop_windows() {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto display = x11::open_display();
  if (!display) return display.error();
  return std::unique_ptr<DesktopWindows>(std::make_unique<X11DesktopWindows>(std::move(*display)));
}

}  // namespace platform
