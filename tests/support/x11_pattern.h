// Test helper: draws the known picture of pattern_bars.h on the root window of an X display
// (24-bit TrueColor).
//
// Include it after every other header: Xlib's macros (Status, None, Bool) would spoil ours.
#pragma once

#include <cstdint>

#include "support/pattern_bars.h"

#include <X11/Xlib.h>
#undef Status

namespace test_support {

// Fills a rectangle of the root window and waits until the server has drawn it.
inline void fill_root(Display* d, int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
}

inline void draw_test_pattern(Display* d) {
  const Screen* screen = DefaultScreenOfDisplay(d);
  fill_root(d, 0, 0, static_cast<unsigned>(screen->width), static_cast<unsigned>(screen->height),
            kPatternBackground);
  for (const PatternBar& bar : kPatternBars) fill_root(d, bar.x, bar.y, bar.width, bar.height, bar.rgb);
}

}  // namespace test_support
