// Tile codec: change detection, parallel encode against one whole-picture encode, decode + blit.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <thread>

#include "cpu_limit.h"
#include "support/desktop_frame.h"
#include "engine/tile_codec.h"

namespace {

using engine::TileGrid;

constexpr double kWarmUpSeconds = 0.3;
constexpr int kRepetitions = 5;

// diff_tiles. Args: width, height, changed tiles (0 none, 1 one, 2 all).
void BM_DiffTiles(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  const TileGrid grid = engine::tile_grid(w, h);
  const std::vector<std::uint8_t> before = desktop_frame(w, h);
  std::vector<std::uint8_t> after = before;
  if (state.range(2) == 1) after[(std::size_t{h / 2} * w + w / 2) * 4] ^= 1;
  if (state.range(2) == 2)
    for (std::size_t i = 0; i < after.size(); i += 4) after[i] ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(engine::diff_tiles(grid, before, after));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * before.size()));
}
BENCHMARK(BM_DiffTiles)
    ->ArgNames({"w", "h", "changed"})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}})
    ->ArgsProduct({{3840}, {2160}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

const std::vector<std::uint8_t>& hd_frame() {
  static const std::vector<std::uint8_t> f = desktop_frame(1920, 1080);
  return f;
}

std::vector<engine::TileRect> all_rects(const TileGrid& grid) {
  return engine::dirty_rects(grid, engine::TileMap(std::size_t{grid.cols} * grid.rows, 1));
}

// encode_tiles_parallel of the whole 1080p frame. Args: quality, full colour, threads (0 = all).
void BM_EncodeTilesParallel(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const bool full_color = state.range(1) != 0;
  CpuLimit limit(static_cast<int>(state.range(2)));
  const TileGrid grid = engine::tile_grid(1920, 1080);
  const auto rects = all_rects(grid);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto tiles = engine::encode_tiles_parallel(hd_frame(), 1920, rects, full_color, quality);
    bytes = 0;
    for (const auto& t : tiles) bytes += t.jpeg.size();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeTilesParallel)
    ->ArgNames({"q", "444", "threads"})
    ->ArgsProduct({{55, 75, 90}, {0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The same pixels as one JPEG with one libturbojpeg call: what the tile split is measured against.
void BM_RawWholeFrameEncode(benchmark::State& state) {
  const int quality = static_cast<int>(state.range(0));
  const int subsamp = state.range(1) != 0 ? TJSAMP_444 : TJSAMP_420;
  tjhandle tj = tjInitCompress();
  const unsigned long cap = tjBufSize(1920, 1080, subsamp);
  auto* out = tjAlloc(static_cast<int>(cap));
  unsigned long size = 0;
  for (auto _ : state) {
    size = cap;
    tjCompress2(tj, hd_frame().data(), 1920, 1920 * 4, 1080, TJPF_BGRX, &out, &size, subsamp,
                quality, TJFLAG_NOREALLOC);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(size);
  tjFree(out);
  tjDestroy(tj);
}
BENCHMARK(BM_RawWholeFrameEncode)
    ->ArgNames({"q", "444"})
    ->ArgsProduct({{55, 75, 90}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The 17 row rectangles of the 1080p frame at quality 55, 4:2:0, as the decode benchmarks take them.
const std::vector<engine::EncodedTile>& hd_tiles() {
  static const std::vector<engine::EncodedTile> tiles =
      engine::encode_tiles_parallel(hd_frame(), 1920, all_rects(engine::tile_grid(1920, 1080)), false, 55);
  return tiles;
}

// The decode benchmarks run on one thread, then on all (Args: threads, 0 = all).
void one_thread_then_all(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads"})
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinWarmUpTime(kWarmUpSeconds)
      ->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true);
}

// decode_tiles_parallel of hd_tiles().
void BM_DecodeTilesParallel(benchmark::State& state) {
  const auto& tiles = hd_tiles();
  CpuLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::decode_tiles_parallel(tiles));
}
BENCHMARK(BM_DecodeTilesParallel)->Apply(one_thread_then_all);

// decode_tiles_packed of the same tiles into one buffer made once: how the probe and the viewer
// decode a frame (decode_tiles_parallel above gives each tile pixels of its own, so it also
// measures the allocator).
void BM_DecodeTilesPacked(benchmark::State& state) {
  const auto& tiles = hd_tiles();
  std::vector<std::uint8_t> pixels(engine::packed_tiles_size(tiles));
  CpuLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(engine::decode_tiles_packed(tiles, pixels));
}
BENCHMARK(BM_DecodeTilesPacked)->Apply(one_thread_then_all);

// The same pixels as one JPEG decoded by one libturbojpeg call into a buffer made once: what the
// tile decode is measured against.
void BM_RawWholeFrameDecode(benchmark::State& state) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, hd_frame().data(), 1920, 1920 * 4, 1080, TJPF_BGRX, &jpeg, &size, TJSAMP_420, 55, 0);
  tjDestroy(tj);
  tjhandle dj = tjInitDecompress();
  std::vector<std::uint8_t> out(std::size_t{1920} * 1080 * 4);
  for (auto _ : state) tjDecompress2(dj, jpeg, size, out.data(), 1920, 1920 * 4, 1080, TJPF_RGBA, 0);
  tjDestroy(dj);
  tjFree(jpeg);
}
BENCHMARK(BM_RawWholeFrameDecode)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// decode_tiles_parallel + blit_tile of every tile of the 1080p frame. Args: quality, full colour.
void BM_DecodeAndBlit(benchmark::State& state) {
  const TileGrid grid = engine::tile_grid(1920, 1080);
  const auto tiles = engine::encode_tiles_parallel(hd_frame(), 1920, all_rects(grid),
                                                   state.range(1) != 0, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> screen(std::size_t{1920} * 1080 * 4);
  for (auto _ : state) {
    const auto decoded = engine::decode_tiles_parallel(tiles);
    for (std::size_t i = 0; i < tiles.size(); ++i)
      if (decoded[i]) benchmark::DoNotOptimize(engine::blit_tile(screen, 1920, tiles[i], *decoded[i]).ok());
  }
}
BENCHMARK(BM_DecodeAndBlit)
    ->ArgNames({"q", "444"})
    ->ArgsProduct({{55, 75, 90}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

}  // namespace
