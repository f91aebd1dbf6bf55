// quillmere-picture-check: tells whether a PNG picture that a demonstration saved shows something.
// A picture passes when it reads and is not all dark; with --bars the colour bars of the test
// pattern must stand where the pattern draws them (a picture of the whole screen), with
// --bars-anywhere they must appear in order along some row (the screen shown smaller inside a
// window). It prints one line saying what it found and exits 0 when the picture passes, 1 when it
// does not, 2 on bad arguments.
//
//   quillmere-picture-check [--bars | --bars-anywhere] FILE.png
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/pattern_bars.h"
#include "support/png_file.h"

namespace {

using test_support::kPatternBars;

// Within the tolerance that scaling and JPEG leave on flat colours.
bool near(std::uint32_t actual, std::uint32_t expected, int tolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>(actual >> shift & 0xff) - static_cast<int>(expected >> shift & 0xff)) > tolerance)
      return false;
  return true;
}

// The share of pixels that are not nearly black.
double lit_share(const test_support::ReadPng& png) {
  std::size_t lit = 0;
  const std::size_t pixels = static_cast<std::size_t>(png.width) * static_cast<std::size_t>(png.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &png.rgba[i * 4];
    if (std::max({p[0], p[1], p[2]}) > 24) ++lit;
  }
  return pixels ? static_cast<double>(lit) / static_cast<double>(pixels) : 0;
}

bool bars_in_place(const test_support::ReadPng& png) {
  for (const auto& bar : kPatternBars) {
    const int x = bar.x + static_cast<int>(bar.width) / 2, y = bar.y + static_cast<int>(bar.height) / 2;
    if (x >= png.width || y >= png.height || !near(png.rgb_at(x, y), bar.rgb, 24)) return false;
  }
  return true;
}

// Along one row, runs of at least 3 pixels of each bar's colour, in the pattern's order.
bool bars_along_a_row(const test_support::ReadPng& png) {
  for (int y = 0; y < png.height; ++y) {
    std::size_t next = 0;
    int run = 0;
    for (int x = 0; x < png.width && next < kPatternBars.size(); ++x) {
      if (!near(png.rgb_at(x, y), kPatternBars[next].rgb, 40)) {
        run = 0;
        continue;
      }
      if (++run == 3) {
        ++next;
        run = 0;
      }
    }
    if (next == kPatternBars.size()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bars" || arg == "--bars-anywhere") mode = arg;
    else if (file.empty()) file = arg;
    else file.clear(), i = argc;
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: quillmere-picture-check [--bars | --bars-anywhere] FILE.png\n");
    return 2;
  }
  const auto png = test_support::read_png(file);
  if (!png.ok || png.width <= 0 || png.height <= 0) {
    std::printf("%s: no picture (missing, or not a PNG)\n", file.c_str());
    return 1;
  }
  const double lit = lit_share(png);
  if (lit < 0.01) {
    std::printf("%s: %dx%d, black (%.2f %% of the pixels lit)\n", file.c_str(), png.width, png.height, 100 * lit);
    return 1;
  }
  if ((mode == "--bars" && !bars_in_place(png)) || (mode == "--bars-anywhere" && !bars_along_a_row(png))) {
    std::printf("%s: %dx%d, no colour bars%s\n", file.c_str(), png.width, png.height,
                mode == "--bars" ? " where the pattern draws them" : " along any row");
    return 1;
  }
  std::printf("%s: %dx%d, %.0f %% of the pixels lit%s\n", file.c_str(), png.width, png.height, 100 * lit,
              mode.empty() ? "" : ", colour bars shown");
  return 0;
}
