// Test helper: the known picture that x11_pattern.h draws on a test X display (a pixel value is
// 0xRRGGBB): a background over the whole screen and eight coloured bars inside the top-left
// 1280x720, so that every usual display mode still shows all of them.
#pragma once

#include <array>
#include <cstdint>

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

}  // namespace test_support
