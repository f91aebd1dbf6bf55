// The remote picture scaled into the window on the CPU: a whole 1920x1080 picture into a
// 1632x918 window (the viewer's first fit of a 1080p host on a 1080p display), and a 200x200 part.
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
  const std::vector<std::uint8_t> picture = test_picture();
  const ui::PicturePlace place{0, 0, 1632, 918};
  const int side = static_cast<int>(state.range(0));
  const std::vector<ui::DamageRect> areas = {side == 0 ? ui::covered_pixels(place) : ui::DamageRect{400, 300, 400 + side, 300 + side}};
  const std::size_t pitch = 1632 * 4;
  std::vector<std::uint8_t> out(pitch * 918);
  for (auto _ : state) {
    ui::scale_picture(picture.data(), kWidth, kHeight, place, areas, out.data(), pitch);
    benchmark::DoNotOptimize(out.data());
  }
  const ui::DamageRect a = areas[0];
  state.SetItemsProcessed(state.iterations() * (a.x1 - a.x0) * (a.y1 - a.y0));
}
// 0: the whole window; otherwise a square of that side.
BENCHMARK(BM_ScalePicture)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
