// A picture in memory: width × height pixels, 8-bit RGBA, rows top to bottom, no padding.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace platform
