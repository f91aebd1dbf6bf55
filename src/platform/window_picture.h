// Pixels put straight onto a window, past its OpenGL drawing, the cheapest way the system has to
// show a large changing picture: on X11 a shared-memory image (MIT-SHM) that the X server copies
// into the window in one request per rectangle. Where there is no such road (an X server on another
// machine or without MIT-SHM, a visual other than 32-bit BGRX, Windows, where a GL window does not
// take GDI's pixels) opening fails and the window's own drawing serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace platform {

class WindowPicture {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  virtual ~WindowPicture() = default;

  // A buffer of the window's size in pixels, `width` x `height`, ready to be written: rows of B, G,
  // R, X bytes, `pitch()` bytes apart. A new size gives a new buffer, its pixels undefined. Where
  // the system may still be reading the last put() from it, this first waits until it has.
  virtual core::Result<std::uint8_t*> buffer(int width, int height) = 0;
  // Makes the buffer for `width` x `height` ahead of the change that will need it, without waiting
  // for the last put(): a change of size costs its own frame rather than the one that writes.
  virtual core::Status prepare(int width, int height) = 0;
  virtual std::size_t pitch() const = 0;
  // Puts the buffer's `rects` at the same places in the window. Returns once they are on their way,
  // not once the system has read them: the next buffer() waits for that.
  virtual core::Status put(const std::vector<Rect>& rects) = 0;
  // Fills `rects` of the window with one colour (B, G, R, X bytes as the buffer holds them, read
  // as a little-endian number), in order with the puts; the buffer is not written.
  virtual core::Status fill(const std::vector<Rect>& rects, std::uint32_t colour) = 0;
};

// For the native window `window` of the connection `display` (an X11 Display*, the connection the
// window's drawing uses, so that the two keep their order).
core::Result<std::unique_ptr<WindowPicture>> open_window_picture(void* display, std::uint64_t window);

}  // namespace platform
