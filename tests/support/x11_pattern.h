// Test helper: a known picture drawn on the root window of an X display (24-bit TrueColor, where a
// pixel value is 0xRRGGBB): a background over the whole screen and eight coloured bars inside the
// top-left 1280x720, so that every usual display mode still shows all of them.
//
// Include it after every other header: Xlib's macros (Status, None, Bool) would spoil ours.
#pragma once

#include <array>
#include <cstdint>

#include <X11/Xlib.h>
#undef Status

namespace test_support {

struct PatternBar {
  int x, y;
  unsigned width, height;
  std::uint32_t rgb;
};

inline constexpr std::uint32_t kPatternBackground = 0x203050;
inline constexpr std::array<PatternBar, 8> kPatternBars = {{
    {0, 0, 160, 720, 0xffffff},   {160, 0, 160, 720, 0xffff00}, {320, 0, 160, 720, 0x00ffff},
    {480, 0, 160, 720, 0x00ff00}, {640, 0, 160, 720, 0xff00ff}, {800, 0, 160, 720, 0xff0000},
    {960, 0, 160, 720, 0x0000ff}, {1120, 0, 160, 720, 0x808080},
}};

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
