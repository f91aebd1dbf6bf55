// The remote picture scaled into the window on the CPU: a whole 1920x1080 picture into a
// 1632x918 window (the viewer's first fit of a 1080p host on a 1080p display), and a 200x200 part;
// a picture of detail, one of a single colour, and the detailed one at one to one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ui/picture_scale.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

std::vector<std::uint8_t> test_picture() {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  return rgba;
}

void BM_ScalePicture(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const bool one_colour = state.range(1) == 1, one_to_one = state.range(1) == 2;
  std::vector<std::uint8_t> picture = test_picture();
  if (one_colour)
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : 90 + i % 4);
  const ui::PicturePlace place = one_to_one ? ui::PicturePlace{0, 0, kWidth, kHeight} : ui::PicturePlace{0, 0, 1632, 918};
  const ui::DamageRect whole = ui::covered_pixels(place);
  const std::vector<ui::DamageRect> areas = {side == 0 ? whole : ui::DamageRect{400, 300, 400 + side, 300 + side}};
  const std::size_t pitch = static_cast<std::size_t>(whole.x1) * 4;
  std::vector<std::uint8_t> out(pitch * static_cast<std::size_t>(whole.y1));
  for (auto _ : state) {
    ui::scale_picture(picture.data(), kWidth, kHeight, place, areas, out.data(), pitch);
    benchmark::DoNotOptimize(out.data());
  }
  const ui::DamageRect a = areas[0];
  state.SetItemsProcessed(state.iterations() * (a.x1 - a.x0) * (a.y1 - a.y0));
}
// First argument 0: the whole window, otherwise a square of that side; second 0: detail scaled,
// 1: one colour scaled, 2: detail at one to one.
BENCHMARK(BM_ScalePicture)
    ->Args({0, 0})
    ->Args({200, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
