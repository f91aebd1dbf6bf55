// A 4-byte-per-pixel (BGRA) picture that looks like a desktop to a JPEG encoder: flat window
// backgrounds, rows of text-like glyphs, a gradient and a photo-like region. Fixed seed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::uint8_t> desktop_frame(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> f(std::size_t{width} * height * 4);
  std::mt19937 rng(20240611);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return &f[(std::size_t{y} * width + x) * 4]; };
  auto set = [&](std::uint32_t x, std::uint32_t y, int b, int g, int r) {
    std::uint8_t* p = px(x, y);
    p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[3] = 255;
  };
  // Wallpaper: a diagonal gradient over the whole screen.
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      set(x, y, 120 + 100 * x / width, 60 + 80 * y / height, 40 + 60 * (x + y) / (width + height));
  // A document window: flat white with rows of dark glyph-like strokes.
  const std::uint32_t wx = width / 20, wy = height / 10, ww = width / 2, wh = height * 7 / 10;
  for (std::uint32_t y = wy; y < wy + wh; ++y)
    for (std::uint32_t x = wx; x < wx + ww; ++x) set(x, y, 250, 250, 250);
  for (std::uint32_t y = wy; y < wy + 28; ++y)  // title bar
    for (std::uint32_t x = wx; x < wx + ww; ++x) set(x, y, 180, 120, 60);
  for (std::uint32_t line = wy + 40; line + 14 < wy + wh; line += 20) {
    for (std::uint32_t x = wx + 12; x + 8 < wx + ww - 12; x += 8) {
      if (rng() % 7 == 0) continue;  // spaces between words
      const std::uint32_t glyph = rng();
      for (std::uint32_t dy = 0; dy < 12; ++dy)
        for (std::uint32_t dx = 0; dx < 6; ++dx)
          if ((glyph >> ((dy * 6 + dx) % 31)) & 1 && (dx == 0 || dy % 5 == 0 || dx == 5))
            set(x + dx, line + dy, 30, 30, 30);
    }
  }
  // A photo viewer: smooth shapes with sensor-like noise.
  const std::uint32_t px0 = width * 3 / 5, py0 = height / 5, pw = width / 3, ph = height / 2;
  std::normal_distribution<double> noise(0, 6);
  for (std::uint32_t y = py0; y < py0 + ph; ++y)
    for (std::uint32_t x = px0; x < px0 + pw; ++x) {
      const double u = double(x - px0) / pw, v = double(y - py0) / ph;
      const double sky = v < 0.45 ? 1.0 : 0.0;
      const double hill = (v - 0.45 - 0.1 * std::sin(u * 9)) > 0 ? 1.0 : 0.0;
      set(x, y, static_cast<int>(180 * sky + 40 * hill + 60 * (1 - v) + noise(rng)),
          static_cast<int>(150 * sky + 120 * hill + 40 * u + noise(rng)),
          static_cast<int>(90 * sky + 70 * hill + 50 + noise(rng)));
    }
  // A task bar.
  for (std::uint32_t y = height - 40; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) set(x, y, 48, 40, 32);
  return f;
}
