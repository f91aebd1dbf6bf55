// Shared by the X11 sources of the platform layer only: RAII types for Xlib handles and the
// conversion between 8-bit colour channels and a TrueColor visual's pixels. Include after the
// platform headers: Xlib's macros (Status, Bool, None) are visible from here on, except Status,
// which would hide core::Status.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <mutex>

#undef Status

namespace platform::x11 {

// Held while a connection is opened with its extensions set up, and while one is closed. The X
// extension libraries keep one list of connections per extension for the whole process, and
// adding to it while another thread closes a connection corrupts the heap.
std::recursive_mutex& setup_mutex();

// Closes a connection under setup_mutex(), freeing all it holds; one whose server went away is
// first read to its end, so that the close sends nothing (x11_connection.cc).
struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

struct ImageDeleter {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// The 0-255 value of the channel that `mask` selects in `pixel`.
inline unsigned channel_value(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
}

// The pixel of a TrueColor visual for an 8-bit colour.
inline unsigned long pack_pixel(const Visual* visual, unsigned r, unsigned g, unsigned b) {
  auto channel = [](unsigned value, unsigned long mask) {
    if (mask == 0) return 0UL;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return ((value * max + 127) / 255) << shift;
  };
  return channel(r, visual->red_mask) | channel(g, visual->green_mask) | channel(b, visual->blue_mask);
}

}  // namespace platform::x11
