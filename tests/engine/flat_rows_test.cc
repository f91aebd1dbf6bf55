#include "engine/flat_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace engine {
namespace {

// Writes of one colour and of detail, at random, to a small picture and to what its writers tell
// FlatRows: whatever FlatRows says of a row is what the row holds, and a row written whole in one
// colour, in one tile or in tiles side by side, is known whole.
TEST(FlatRows, KnowsOnlyWhatThePictureHolds) {
  constexpr std::uint32_t kW = 37, kH = 9;
  std::vector<std::uint32_t> picture(std::size_t{kW} * kH, 7);
  FlatRows flat;
  flat.reset(kW, kH, 7);
  std::mt19937 random(1234);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int step = 0; step < 3000; ++step) {
    const std::uint32_t x = below(kW + 3), y = below(kH + 2);  // some start outside the picture
    const TileRect r{x, y, 1 + below(kW), 1 + below(4)};
    const bool one = below(3) != 0;
    const std::uint32_t colour = below(3);
    for (std::uint32_t row = y; row < std::min(kH, y + r.h); ++row)
      for (std::uint32_t col = x; col < std::min(kW, x + r.w); ++col)
        picture[std::size_t{row} * kW + col] = one ? colour : 100 + below(5);
    if (one) flat.filled(r, colour);
    else flat.forget(r);
    for (std::uint32_t row = 0; row < kH; ++row)
      for (std::uint32_t from = 0; from < kW; ++from)
        for (std::uint32_t to = from; to < kW; ++to) {
          std::uint32_t c = 0;
          if (!flat.known(row, from, to, c)) continue;
          for (std::uint32_t col = from; col <= to; ++col)
            ASSERT_EQ(picture[std::size_t{row} * kW + col], c)
                << "step " << step << ": row " << row << " said " << c << " over " << from << ".." << to;
        }
  }

  // Filled whole, then in tiles side by side (either way round).
  std::uint32_t c = 0;
  flat.filled({0, 0, kW, kH}, 5);
  EXPECT_TRUE(flat.known(kH - 1, 0, kW - 1, c) && c == 5);
  flat.filled({0, 2, 16, 1}, 6);
  flat.filled({16, 2, 16, 1}, 6);
  flat.filled({32, 2, kW - 32, 1}, 6);
  EXPECT_TRUE(flat.known(2, 0, kW - 1, c) && c == 6);
  flat.filled({20, 3, kW - 20, 1}, 6);
  flat.filled({0, 3, 20, 1}, 6);
  EXPECT_TRUE(flat.known(3, 0, kW - 1, c) && c == 6);
  // Outside the picture nothing is known.
  EXPECT_FALSE(flat.known(kH, 0, 0, c));
  flat.clear();
  EXPECT_FALSE(flat.known(0, 0, 0, c));
}

TEST(FlatRows, OneColourAndFill) {
  std::vector<std::uint8_t> run(4 * 41);
  fill_pixels(run.data(), 41, 0x11223344u);
  std::uint32_t c = 0;
  EXPECT_TRUE(one_colour(run.data(), 41, c));
  EXPECT_EQ(c, 0x11223344u);
  // A different byte anywhere (the fourth included) is found, in the vector steps and after them.
  for (std::size_t at : {1u, 4u, 16u, 17u, 31u, 32u, 40u}) {
    std::vector<std::uint8_t> odd = run;
    odd[at * 4 + 3] ^= 1;
    EXPECT_FALSE(one_colour(odd.data(), 41, c)) << at;
  }
  EXPECT_FALSE(one_colour(run.data(), 0, c));
}

}  // namespace
}  // namespace engine
