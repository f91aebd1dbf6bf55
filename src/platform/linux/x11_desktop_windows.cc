#include "platform/desktop_windows.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/unicode.h"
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
    net_wm_name_ = XInternAtom(display_.get(), "_NET_WM_NAME", False);
    utf8_string_ = XInternAtom(display_.get(), "UTF8_STRING", False);
    net_active_window_ = XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False);
    node_id_ = XInternAtom(display_.get(), "_QUILLMERE_NODE_ID", False);
  }

  std::vector<TitledWindow> titled_windows() override {
    Display* d = display_.get();
    x11::ErrorCount trap(d);
    std::vector<TitledWindow> found;
    Window root = DefaultRootWindow(d), parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return found;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Window client = titled_client(children[i], 2);
      if (client == 0) continue;
      TitledWindow w;
      w.id = client;
      w.title = core::cut_utf16_units(title_of(client).value_or(""), 511);
      w.node_id = text_property(client, node_id_, utf8_string_);
      found.push_back(std::move(w));
    }
    return found;
  }

  core::Status bring_to_front(std::uint64_t id) override {
    Display* d = display_.get();
    x11::ErrorCount trap(d);
    const Window w = id;
    XMapRaised(d, w);
    // The frame of a window manager, when there is one, is raised with it.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count)) {
      XFree(children);
      if (parent != root && parent != 0) XRaiseWindow(d, parent);
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = net_active_window_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a request on the user's behalf
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    // Without a window manager the focus is ours to give, once the window is viewable.
    for (int i = 0; i < 50; ++i) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, w, &attributes)) break;
      if (attributes.map_state == IsViewable) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        break;
      }
      ::usleep(10'000);
    }
    XSync(d, False);
    if (trap.errors() > 0) return core::not_found("the window could not be brought to the front");
    return {};
  }

  core::Status set_node_id(std::uint64_t id, std::string_view node_id) override {
    Display* d = display_.get();
    x11::ErrorCount trap(d);
    XChangeProperty(d, id, node_id_, utf8_string_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(node_id.data()), static_cast<int>(node_id.size()));
    XSync(d, False);
    if (trap.errors() > 0) return core::not_found("the window is gone");
    return {};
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

  // The window that carries the client's properties (`is_client`): the top-level window itself,
  // or, under a window manager that frames its clients, a window inside the frame.
  template <typename IsClient>
  Window find_client(Window w, int depth, IsClient is_client) {
    if (is_client(w)) return w;
    if (depth == 0) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_.get(), w, &root, &parent, &children, &count)) return 0;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = 0; i < count; ++i) {
      if (Window client = find_client(children[i], depth - 1, is_client)) return client;
    }
    return 0;
  }
  Window client_of(Window w, int depth) {
    return find_client(w, depth, [&](Window c) { return window_pid(c) >= 0; });
  }

  std::optional<std::string> text_property(Window w, Atom property, Atom type_wanted) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // 1024 units of 32 bits: far more than the 511 UTF-16 units a title is cut to.
    if (XGetWindowProperty(display_.get(), w, property, 0, 1024, False, type_wanted, &type, &format, &items, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    if (type != type_wanted || format != 8 || data == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), items);
  }

  // _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 text).
  std::optional<std::string> title_of(Window w) {
    if (auto name = text_property(w, net_wm_name_, utf8_string_)) return name;
    auto latin1 = text_property(w, XA_WM_NAME, XA_STRING);
    if (!latin1) return std::nullopt;
    std::string utf8;
    for (unsigned char c : *latin1) core::append_utf8(utf8, c);
    return utf8;
  }

  // The window that carries the title: the top-level window itself or a window inside a frame.
  Window titled_client(Window w, int depth) {
    return find_client(w, depth, [&](Window c) { return title_of(c).has_value(); });
  }

  DisplayPtr display_;
  Atom net_wm_pid_ = 0;
  Atom net_wm_name_ = 0;
  Atom utf8_string_ = 0;
  Atom net_active_window_ = 0;
  Atom node_id_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<DesktopWindows>> open_desktop_windows() {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto display = x11::open_display();
  if (!display) return display.error();
  return std::unique_ptr<DesktopWindows>(std::make_unique<X11DesktopWindows>(std::move(*display)));
}

void allow_foreground_switch() {}

}  // namespace platform
