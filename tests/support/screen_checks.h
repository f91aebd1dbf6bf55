// Test helpers for screens: the colour of a pixel of a BGRX picture, and waiting for something
// another process (an X server) does.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

// 0xRRGGBB of pixel (x, y) of a frame with `width`, and `pixels` in blue, green, red, unused order.
template <typename Frame>
std::uint32_t rgb_at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// True as soon as pred() is; false after about three seconds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
