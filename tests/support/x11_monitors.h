// Test helper: monitors on an X screen as XRandR lists them, so that one wide Xvfb screen stands
// for a desktop of several monitors side by side.
//
// Include it after every other header, like x11_pattern.h.
#pragma once

#include <X11/Xlib.h>
#define Status int  // Xrandr.h's prototypes need Xlib's macro, which our headers cannot have
#include <X11/extensions/Xrandr.h>
#undef Status

namespace test_support {

struct MonitorRect {
  int x, y, width, height;
};

// Adds (or replaces) the monitor `name` and waits until the server has it.
inline void add_monitor(Display* d, const char* name, MonitorRect rect, bool primary) {
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->name = XInternAtom(d, name, False);
  m->primary = primary;
  m->x = rect.x;
  m->y = rect.y;
  m->width = rect.width;
  m->height = rect.height;
  m->mwidth = rect.width / 5;  // millimetres: any plausible size
  m->mheight = rect.height / 5;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  XSync(d, False);
}

}  // namespace test_support
