#include "platform/primary_monitor.h"

#include <algorithm>
#include <mutex>
#include <vector>

// Extension headers first: x11_connection.h hides Xlib's Status, which they use.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include "platform/linux/x11_connection.h"

namespace platform {
namespace {

class X11PrimaryMonitor : public PrimaryMonitor {
 public:
  X11PrimaryMonitor(x11::DisplayPtr d, bool monitors) : display_(std::move(d)), monitors_(monitors) {
    Display* dpy = display_.get();
    const Window root = DefaultRootWindow(dpy);
    // A mode change comes as RandR notifications; a monitor set or deleted only as the root
    // window's ConfigureNotify.
    if (monitors_) XRRSelectInput(dpy, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(dpy, root, StructureNotifyMask);
    XFlush(dpy);
  }

  std::optional<ScreenRect> rect() override {
    std::lock_guard lock(mu_);
    Display* d = display_.get();
    if (x11::connection_lost(d)) return std::nullopt;
    bool changed = !known_;
    while (x11::pending_events(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      changed = true;
    }
    // Reading the events may be what met the loss: the rectangle known from before is no answer.
    if (x11::connection_lost(d)) return std::nullopt;
    if (changed) known_ = read(d);
    return known_;
  }

  bool lost() override {
    std::lock_guard lock(mu_);
    return x11::server_gone(display_.get());
  }

 private:
  // Under mu_.
  std::optional<ScreenRect> read(Display* d) {
    const Window root = DefaultRootWindow(d);
    Window ignored = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(d, root, &ignored, &x, &y, &w, &h, &border, &depth)) return std::nullopt;
    const ScreenRect screen{0, 0, w, h};
    std::vector<MonitorInfo> list;
    if (monitors_) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        list.push_back({{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                         static_cast<std::uint32_t>(std::max(m.height, 0))},
                        m.primary != 0});
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    return pick_primary_monitor(list, screen);
  }

  std::mutex mu_;
  x11::DisplayPtr display_;          // guarded by mu_
  const bool monitors_;              // the server lists monitors (XRandR 1.5)
  std::optional<ScreenRect> known_;  // guarded by mu_
};

}  // namespace

core::Result<std::unique_ptr<PrimaryMonitor>> open_x11_primary_monitor(const std::string& display) {
  // Extensions are set up on the new connection here.
  std::lock_guard setup(x11::setup_mutex());
  auto d = x11::open_display(display);
  if (!d) return d.error();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool monitors = XRRQueryExtension(d->get(), &event_base, &error_base) &&
                        XRRQueryVersion(d->get(), &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
  return std::unique_ptr<PrimaryMonitor>(std::make_unique<X11PrimaryMonitor>(std::move(d).value(), monitors));
}

}  // namespace platform
