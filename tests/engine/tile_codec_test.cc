#include "engine/tile_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "core/worker_pool.h"
#include "engine/flat_rows.h"
#include "support/no_new_threads.h"

namespace engine {
namespace {

// While set, an allocation through new[] of exactly this many bytes fails: pixels of a tile too
// large for the memory left, on command.
std::atomic<std::size_t> refused_array_size{0};

}  // namespace
}  // namespace engine

void* operator new[](std::size_t size) {
  if (size != 0 && size == engine::refused_array_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::microseconds;

// A BGRA frame filled with one colour.
Bytes flat_frame(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Bytes f(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.size(); i += 4) {
    f[i] = b;
    f[i + 1] = g;
    f[i + 2] = r;
    f[i + 3] = 0;
  }
  return f;
}

TileMap marked(const TileGrid& g, std::initializer_list<std::size_t> tiles) {
  TileMap m(std::size_t{g.cols} * g.rows, 0);
  for (std::size_t t : tiles) m[t] = 1;
  return m;
}

TEST(TileCodec, GridAndRectangles) {
  const TileGrid hd = tile_grid(1920, 1080);
  EXPECT_EQ(hd.cols, 30u);
  EXPECT_EQ(hd.rows, 17u);
  EXPECT_EQ(dirty_rects(hd, marked(hd, {16 * 30})), (std::vector<TileRect>{{0, 1024, 64, 56}}));

  const TileGrid small = tile_grid(100, 100);
  const Bytes frame = flat_frame(100, 100, 1, 2, 3);
  const TileMap all = diff_tiles(small, std::nullopt, frame);
  EXPECT_EQ(all, TileMap(4, 1));
  EXPECT_EQ(dirty_rects(small, all), (std::vector<TileRect>{{0, 0, 100, 64}, {0, 64, 100, 36}}));

  struct Case {
    std::uint32_t width;
    std::initializer_list<std::size_t> tiles;
    std::vector<TileRect> rects;
  };
  for (const Case& c : {Case{320, {0, 1, 3}, {{0, 0, 128, 64}, {192, 0, 64, 64}}},
                        Case{300, {0, 1, 3, 4}, {{0, 0, 128, 64}, {192, 0, 108, 64}}},
                        Case{300, {4}, {{256, 0, 44, 64}}},
                        Case{300, {}, {}}}) {
    SCOPED_TRACE(c.width);
    const TileGrid g = tile_grid(c.width, 64);
    ASSERT_EQ(g.cols, 5u);
    EXPECT_EQ(dirty_rects(g, marked(g, c.tiles)), c.rects);
  }
  // Runs are not joined across rows.
  const TileGrid two_rows = tile_grid(128, 128);
  EXPECT_EQ(dirty_rects(two_rows, marked(two_rows, {1, 2})),
            (std::vector<TileRect>{{64, 0, 64, 64}, {0, 64, 64, 64}}));
}

TEST(TileCodec, DiffMarksOnlyTilesWithAChangedByte) {
  const TileGrid g = tile_grid(200, 130);  // 4 x 3 tiles, the last ones partial
  const Bytes before = flat_frame(200, 130, 10, 20, 30);
  EXPECT_EQ(diff_tiles(g, before, before), TileMap(12, 0));

  struct Case {
    std::uint32_t x, y, byte;
    std::size_t tile;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{130, 70, 3, 6}, Case{199, 129, 2, 11},
                        Case{192, 0, 1, 3}, Case{64, 127, 3, 5}}) {
    SCOPED_TRACE(c.tile);
    Bytes after = before;
    after[(std::size_t{c.y} * 200 + c.x) * 4 + c.byte] ^= 0xFF;  // the fourth byte counts too
    EXPECT_EQ(diff_tiles(g, before, after), marked(g, {c.tile}));
    // Given candidates, only they are compared.
    const TileMap only_this = marked(g, {c.tile});
    const TileMap all_others = marked(g, {(c.tile + 1) % 12, (c.tile + 5) % 12});
    EXPECT_EQ(diff_tiles(g, before, after, &only_this), marked(g, {c.tile}));
    EXPECT_EQ(diff_tiles(g, before, after, &all_others), TileMap(12, 0));
  }
}

TEST(TileCodec, IdleRefreshSendsASettledTileOnce) {
  const TileGrid g = tile_grid(128, 64);
  TileStamps stamps = new_tile_stamps(g);
  const TileTime t0{};
  stamp_dirty_tiles(stamps, marked(g, {0, 1}), t0);
  const TileMap none(2, 0);

  EXPECT_EQ(idle_refresh_tiles(stamps, none, t0 + milliseconds(249), 250), none);
  EXPECT_EQ(idle_refresh_tiles(stamps, none, t0 + microseconds(249'999), 250), none);
  // A tile still changing is never refreshed, however old its stamp.
  EXPECT_EQ(idle_refresh_tiles(stamps, marked(g, {1}), t0 + milliseconds(250), 250), marked(g, {0}));
  EXPECT_EQ(idle_refresh_tiles(stamps, none, t0 + milliseconds(251), 250), marked(g, {1}));
  EXPECT_EQ(idle_refresh_tiles(stamps, none, t0 + milliseconds(5000), 250), none);
  // Stamped anew, it is refreshed again.
  stamp_dirty_tiles(stamps, marked(g, {0}), t0 + milliseconds(6000));
  EXPECT_EQ(idle_refresh_tiles(stamps, none, t0 + milliseconds(6250), 250), marked(g, {0}));
}

TEST(TileCodec, ParallelChunks) {
  struct Case {
    std::size_t items, threads;
    std::vector<std::size_t> chunks;
  };
  const std::vector<std::size_t> ones(10, 1);
  std::vector<std::size_t> threes(13, 3);
  threes.push_back(1);
  for (const Case& c : {Case{3, 8, {1, 1, 1}}, Case{10, 4, ones}, Case{40, 4, threes}, Case{1, 8, {1}},
                        Case{0, 8, {}}, Case{7, 1, {7}}, Case{7, 0, {7}}, Case{64, 4, std::vector<std::size_t>(16, 4)}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, " << c.threads << " threads");
    EXPECT_EQ(parallel_chunk_sizes(c.items, c.threads), c.chunks);
  }
}

// A frame with some detail, so that JPEG sizes and errors are not trivial.
Bytes textured_frame(std::uint32_t w, std::uint32_t h) {
  Bytes f(std::size_t{w} * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 2);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>((x + y) % 7 == 0 ? 250 : 40 + rng() % 16);
      p[3] = 0;
    }
  }
  return f;
}

TEST(TileCodec, EncodeDecodeAndBlitKeepColoursAndPlaces) {
  const Bytes frame = flat_frame(300, 200, 200, 100, 20);  // blue 200, green 100, red 20
  for (const bool full_color : {false, true}) {
    SCOPED_TRACE(full_color);
    const EncodedTile tile = encode_tile(frame, 300, {64, 128, 100, 64}, full_color, 90);
    EXPECT_EQ((TileRect{tile.x, tile.y, tile.w, tile.h}), (TileRect{64, 128, 100, 64}));
    auto decoded = decode_tile(tile);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    ASSERT_EQ(decoded->rgba.size(), 100u * 64 * 4);

    Bytes screen(300 * 200 * 4, 0);
    ASSERT_TRUE(blit_tile(screen, 300, tile, *decoded).ok());
    const std::uint8_t* inside = &screen[(130 * 300 + 70) * 4];
    EXPECT_NEAR(inside[0], 20, 3);  // red first on the viewer
    EXPECT_NEAR(inside[1], 100, 3);
    EXPECT_NEAR(inside[2], 200, 3);
    EXPECT_EQ(inside[3], 255);
    EXPECT_EQ(screen[(127 * 300 + 70) * 4 + 3], 0);   // the row above stays
    EXPECT_EQ(screen[(130 * 300 + 164) * 4 + 3], 0);  // right of the tile stays
    EXPECT_EQ(copy_rect(screen, 300, {64, 128, 100, 64}), decoded->rgba);
  }
}

// Rectangles with the pixels of the one before them take its bytes: the same as encoding each.
TEST(TileCodec, ARectangleLikeTheOneBeforeItIsEncodedAlike) {
  Bytes frame = flat_frame(128, 256, 30, 60, 90);
  for (std::size_t i = 128 * 192 * 4; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<TileRect> rects = {{0, 0, 128, 64}, {0, 64, 128, 64}, {0, 128, 128, 64}, {0, 192, 128, 64}};
  const std::vector<TileRect> other = {{0, 0, 128, 64}};
  const EncodeRun runs[] = {{rects, false, 80}, {other, true, 80}};
  std::vector<EncodedTile> out;
  encode_tiles_into(frame, 128, runs, out);
  ASSERT_EQ(out.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], encode_tile(frame, 128, rects[i], false, 80)) << i;
  EXPECT_EQ(out[4], encode_tile(frame, 128, other[0], true, 80));
  EXPECT_NE(out[4].jpeg, out[0].jpeg);
}

// Straight into the frame, a tile with the bytes of an earlier one is copied from where that one
// went (rows of one colour across a screen); one that does not decode is not copied either.
TEST(TileCodec, InPlaceATileLikeAnEarlierOneIsCopiedFromIt) {
  Bytes detail(64 * 64 * 4);
  for (std::size_t i = 0; i < detail.size(); ++i) detail[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  EncodedTile a = encode_tile(detail, 64, {0, 0, 64, 64}, true, 90);
  EncodedTile cut = a;
  cut.jpeg.resize(cut.jpeg.size() * 3 / 4);
  std::vector<EncodedTile> tiles = {a, a, cut, cut};
  for (std::uint32_t i = 0; i < 4; ++i) tiles[i].x = 64 * i;
  Bytes frame(256 * 64 * 4, 0x11);
  std::vector<std::uint8_t> told(4, 0);
  const std::vector<bool> placed =
      decode_tiles_in_place(tiles, frame, 256, [&](std::size_t i) { told[i] = static_cast<std::uint8_t>(told[i] + 1); });
  EXPECT_EQ(placed, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(told, (std::vector<std::uint8_t>{1, 1, 0, 0}));
  const Bytes first = copy_rect(frame, 256, {0, 0, 64, 64});
  EXPECT_EQ(first, decode_tile(a)->rgba);
  EXPECT_EQ(copy_rect(frame, 256, {64, 0, 64, 64}), first);
  EXPECT_EQ(copy_rect(frame, 256, {128, 0, 128, 64}), Bytes(128 * 64 * 4, 0x11));
}

// A screen gone one colour (strips across it, two of them to decode, the rest copies) is less work
// than handing it to the pool's workers costs: every strip is placed on the calling thread.
TEST(TileCodec, InPlaceAScreenGoneOneColourStaysOnTheCallingThread) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  const Bytes screen = flat_frame(kW, kH, 30, 140, 220);
  std::vector<EncodedTile> strips;
  for (std::uint32_t y = 0; y < kH; y += 64) strips.push_back(encode_tile(screen, kW, {0, y, kW, std::min(64u, kH - y)}, true, 90));
  Bytes frame(std::size_t{kW} * kH * 4, 0);
  std::vector<std::thread::id> placed_on(strips.size());
  const std::vector<bool> placed =
      decode_tiles_in_place(strips, frame, kW, [&](std::size_t i) { placed_on[i] = std::this_thread::get_id(); });
  EXPECT_EQ(placed, std::vector<bool>(strips.size(), true));
  EXPECT_EQ(placed_on, std::vector<std::thread::id>(strips.size(), std::this_thread::get_id()));
  const Bytes want = decode_tile(strips[0])->rgba;
  EXPECT_EQ(copy_rect(frame, kW, {0, 1024, kW, 56}), copy_rect(want, kW, {0, 0, kW, 56}));
}

// What a batch tells of the rows it wrote: the strips and tiles that came out one colour (copies
// included) are known to be their colour, the rest of what it wrote is not known any more, and
// what it did not write is known as before.
TEST(TileCodec, InPlaceTellsWhichRowsCameOutOneColour) {
  constexpr std::uint32_t kW = 256, kH = 320;
  const Bytes screen = flat_frame(kW, kH, 30, 140, 220);
  const Bytes detail = textured_frame(kW, kH);
  std::vector<EncodedTile> tiles;
  for (std::uint32_t y = 0; y < 192; y += 64) tiles.push_back(encode_tile(screen, kW, {0, y, kW, 64}, true, 90));
  tiles.push_back(encode_tile(detail, kW, {64, 192, 64, 64}, true, 90));
  tiles.push_back(encode_tile(screen, kW, {128, 192, 128, 64}, true, 90));
  Bytes frame(std::size_t{kW} * kH * 4, 0);
  FlatRows flat;
  flat.reset(kW, kH, 0);
  const std::vector<bool> placed = decode_tiles_in_place(tiles, frame, kW, {}, {}, &flat);
  ASSERT_EQ(placed, std::vector<bool>(tiles.size(), true));
  std::uint32_t colour = 0, c = 0;
  ASSERT_TRUE(one_colour(frame.data(), kW, colour));
  for (std::uint32_t y = 0; y < 192; ++y) {
    ASSERT_TRUE(flat.known(y, 0, kW - 1, c)) << y;
    EXPECT_EQ(c, colour);
    ASSERT_TRUE(one_colour(frame.data() + std::size_t{y} * kW * 4, kW, c));
    EXPECT_EQ(c, colour) << y;
  }
  for (std::uint32_t y = 192; y < 256; ++y) {
    EXPECT_FALSE(flat.known(y, 64, 64, c)) << y;
    EXPECT_TRUE(flat.known(y, 128, kW - 1, c) && c == colour) << y;
  }
  EXPECT_TRUE(flat.known(kH - 1, 0, kW - 1, c) && c == 0);
}

// A tile whose decoding throws (no memory for its pixels) keeps the frame's old pixels, and so do
// the tiles that copy it; every other tile is placed, those after it in its chunk too, and no copy
// waits for ever, whichever order the chunks are claimed in: the pool's, or the last chunk first
// on one thread (copies before the tiles they copy).
TEST(TileCodec, InPlaceATileThatThrowsKeepsItAndItsCopiesOld) {
  const std::size_t threads = core::hardware_threads();
  if (threads < 2) GTEST_SKIP() << "one hardware thread: the tiles go one after another on the calling thread";
  // The large tile's pixels are beyond the 4 MB a worker keeps: they take memory of their own.
  constexpr std::uint32_t kW = 2048, kBig = 520;
  Bytes detail(std::size_t{kW} * kBig * 4);
  for (std::size_t i = 0; i < detail.size(); ++i) detail[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  const std::size_t big_bytes = std::size_t{kW} * kBig * 4;
  // The large tile and 4 small ones a thread (chunks of 3 or more, the large one first in its
  // chunk), then a copy of each.
  const std::size_t small = 4 * threads;
  const std::uint32_t small_rows = static_cast<std::uint32_t>((small + 31) / 32);
  const std::uint32_t height = 2 * kBig + 2 * 64 * small_rows;
  std::vector<EncodedTile> tiles;
  tiles.push_back(encode_tile(detail, kW, {0, 0, kW, kBig}, true, 80));
  for (std::size_t j = 0; j < small; ++j) {
    EncodedTile t = encode_tile(detail, kW, {static_cast<std::uint32_t>(64 * (j % 32)), static_cast<std::uint32_t>(64 * (j / 32 % 8)), 64, 64}, true, 80);
    t.y = 2 * kBig + static_cast<std::uint32_t>(64 * (j / 32));
    tiles.push_back(std::move(t));
  }
  const std::size_t sources = tiles.size();
  for (std::size_t j = 0; j < sources; ++j) {
    EncodedTile copy = tiles[j];
    copy.y += j == 0 ? kBig : 64 * small_rows;
    tiles.push_back(std::move(copy));
  }
  ASSERT_GE(parallel_chunk_sizes(tiles.size(), threads).front(), 3u);

  const core::ChunkRunner last_first = [](std::size_t chunks, const std::function<void(std::size_t)>& chunk) {
    for (std::size_t c = chunks; c-- > 0;) chunk(c);
  };
  for (const auto& [name, runner] : {std::pair{"the pool", core::ChunkRunner{}}, std::pair{"last chunk first", last_first}}) {
    SCOPED_TRACE(name);
    Bytes frame(std::size_t{kW} * height * 4, 0x11);
    std::vector<std::uint8_t> told(tiles.size(), 0);
    refused_array_size = big_bytes;
    const std::vector<bool> placed = decode_tiles_in_place(
        tiles, frame, kW, [&](std::size_t i) { told[i] = static_cast<std::uint8_t>(told[i] + 1); }, runner);
    refused_array_size = 0;
    ASSERT_EQ(placed.size(), tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      SCOPED_TRACE(i);
      const EncodedTile& t = tiles[i];
      const bool large = i == 0 || i == sources;
      EXPECT_EQ(placed[i], !large);
      EXPECT_EQ(told[i], large ? 0 : 1);
      const Bytes shown = copy_rect(frame, kW, {t.x, t.y, t.w, t.h});
      if (large) EXPECT_EQ(shown, Bytes(shown.size(), 0x11));
      else EXPECT_EQ(shown, decode_tile(t)->rgba);
    }
  }
}

TEST(TileCodec, ParallelRunsKeepTheInputOrder) {
  const Bytes frame = textured_frame(640, 256);
  const TileGrid g = tile_grid(640, 256);
  const std::vector<TileRect> rects = dirty_rects(g, marked(g, {0, 2, 3, 9, 10, 11, 12, 20, 21, 25, 31, 39}));
  ASSERT_EQ(rects.size(), 8u);
  const std::vector<EncodedTile> tiles = encode_tiles_parallel(frame, 640, rects, false, 75);
  ASSERT_EQ(tiles.size(), rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tiles[i], encode_tile(frame, 640, rects[i], false, 75));
  }
  const auto decoded = decode_tiles_parallel(tiles);
  ASSERT_EQ(decoded.size(), tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    ASSERT_TRUE(decoded[i].has_value());
    EXPECT_EQ(decoded[i]->width, tiles[i].w);
  }
  EXPECT_TRUE(encode_tiles_parallel(frame, 640, {}, false, 75).empty());

  // Two runs alike in one batch, into tiles left from a larger batch: each tile is what its own
  // encode gives, in the order of the runs.
  const std::vector<TileRect> sharp = {{0, 192, 640, 64}, {64, 64, 128, 64}};
  TileMap every_other(40, 0);
  for (std::size_t i = 0; i < 40; i += 2) every_other[i] = 1;
  std::vector<EncodedTile> out = encode_tiles_parallel(frame, 640, dirty_rects(g, every_other), true, 30);
  ASSERT_GT(out.size(), rects.size() + sharp.size());
  const EncodeRun runs[] = {{rects, false, 55}, {sharp, true, 90}};
  encode_tiles_into(frame, 640, runs, out);
  ASSERT_EQ(out.size(), rects.size() + sharp.size());
  for (std::size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(out[i], encode_tile(frame, 640, rects[i], false, 55)) << i;
  for (std::size_t i = 0; i < sharp.size(); ++i)
    EXPECT_EQ(out[rects.size() + i], encode_tile(frame, 640, sharp[i], true, 90)) << i;

  // Packed decoding gives each tile's pixels right after the previous tile's.
  Bytes packed(packed_tiles_size(tiles) + 1, 0xAB);
  const std::vector<bool> ok = decode_tiles_packed(tiles, std::span<std::uint8_t>(packed).first(packed.size() - 1));
  ASSERT_EQ(ok, std::vector<bool>(tiles.size(), true));
  std::size_t at = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Bytes& rgba = decoded[i]->rgba;
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), packed.begin() + static_cast<std::ptrdiff_t>(at))) << i;
    at += rgba.size();
  }
  EXPECT_EQ(packed.back(), 0xAB);  // nothing written past the tiles
}

// A process at its thread limit still encodes and decodes every tile, in order, on the calling
// thread, instead of ending on an exception.
TEST(TileCodec, ParallelRunsWithoutThreadsWorkOnTheCallingThread) {
  const Bytes frame = textured_frame(640, 256);
  const TileGrid g = tile_grid(640, 256);
  const std::vector<TileRect> rects = dirty_rects(g, marked(g, {0, 2, 3, 9, 10, 11, 12, 20, 21, 25, 31, 39}));
  const int status = test_support::run_without_new_threads([&] {
    const std::vector<EncodedTile> tiles = encode_tiles_parallel(frame, 640, rects, false, 75);
    if (tiles.size() != rects.size()) return 1;
    for (std::size_t i = 0; i < rects.size(); ++i)
      if (!(tiles[i] == encode_tile(frame, 640, rects[i], false, 75))) return 2;
    const auto decoded = decode_tiles_parallel(tiles);
    for (const auto& d : decoded)
      if (!d) return 3;
    return decoded.size() == tiles.size() ? 0 : 4;
  });
  if (status == test_support::kNoThreadLimitHere) GTEST_SKIP() << "no thread limit can be set here";
  EXPECT_EQ(status, 0);
}

// Rewrites the frame size in the SOF marker of a baseline JPEG.
Bytes with_header_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return jpeg;
}

TEST(TileCodec, DecodeRefusesTilesThatAreNotWhatTheyClaim) {
  const Bytes frame = textured_frame(128, 64);
  const EncodedTile good = encode_tile(frame, 128, {0, 0, 64, 64}, false, 75);

  EncodedTile short_jpeg = encode_tile(frame, 128, {0, 0, 64, 32}, false, 75);
  short_jpeg.h = 64;  // a 64 x 32 picture sent as a 64 x 64 tile
  // A header claiming 60000 x 60000 is refused before anything that size is allocated.
  EncodedTile huge = good;
  huge.jpeg = with_header_size(good.jpeg, 60000, 60000);
  EncodedTile garbage = good;
  garbage.jpeg.assign(100, 0x42);
  EncodedTile empty = good;
  empty.jpeg.clear();
  EncodedTile truncated = good;
  truncated.jpeg.resize(good.jpeg.size() / 2);

  const std::string mismatch = "조각 크기가 맞지 않습니다";
  EXPECT_EQ(decode_tile(short_jpeg).error().message, mismatch);
  EXPECT_EQ(decode_tile(huge).error().message, mismatch);
  for (const EncodedTile* bad : {&garbage, &empty, &truncated}) {
    auto r = decode_tile(*bad);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_NE(r.error().message, mismatch);
  }
  // A failure leaves nothing behind on this thread that would spoil the next tile.
  EXPECT_TRUE(decode_tile(good).ok());

  // A few kilobytes claiming a large picture fail where their data ends: the rows after it are
  // not decoded (a hostile host's 8192 x 8192 tiles cost no whole picture's decoding each).
  const Bytes large_frame = textured_frame(1024, 1024);
  EncodedTile cut = encode_tile(large_frame, 1024, {0, 0, 1024, 1024}, true, 90);
  cut.jpeg.resize(cut.jpeg.size() / 8);
  Bytes rows(std::size_t{1024} * 1024 * 4, 0xAB);
  EXPECT_FALSE(decode_tile_into(cut, rows.data(), 1024 * 4).ok());
  EXPECT_EQ(copy_rect(rows, 1024, {0, 1000, 1024, 24}), Bytes(1024 * 24 * 4, 0xAB));

  const std::vector<EncodedTile> batch = {good, short_jpeg, good, garbage, huge};
  const auto decoded = decode_tiles_parallel(batch);
  ASSERT_EQ(decoded.size(), 5u);
  EXPECT_TRUE(decoded[0].has_value());
  EXPECT_FALSE(decoded[1].has_value());
  EXPECT_TRUE(decoded[2].has_value());
  EXPECT_FALSE(decoded[3].has_value());
  EXPECT_FALSE(decoded[4].has_value());
  // The same verdicts when decoding straight into a buffer, and the good tiles' pixels in place.
  Bytes packed(packed_tiles_size(batch));
  EXPECT_EQ(decode_tiles_packed(batch, packed), (std::vector<bool>{true, false, true, false, false}));
  const std::size_t second_good = 2 * 64 * 64 * 4;
  EXPECT_TRUE(std::equal(decoded[2]->rgba.begin(), decoded[2]->rgba.end(), packed.begin() + second_good));
}

TEST(TileCodec, BlitStopsAtTheEndOfTheFrame) {
  const DecodedTile pixels{4, 3, Bytes(4 * 3 * 4, 0xEE)};
  Bytes screen(8 * 4 * 4, 0);  // 8 x 4 frame
  // Rows 2 and 3 fit, row 4 would end beyond the buffer.
  EXPECT_EQ(blit_tile(screen, 8, {2, 2, 4, 3, {}}, pixels).error().message, "조각이 화면 밖입니다");
  EXPECT_EQ(screen[(3 * 8 + 2) * 4], 0xEE);  // copied rows stay
  EXPECT_EQ(screen[(2 * 8 + 1) * 4], 0);
  EXPECT_TRUE(blit_tile(screen, 8, {0, 1, 4, 3, {}}, pixels).ok());
  EXPECT_TRUE(blit_tile(screen, 8, {0, 9, 4, 0, {}}, pixels).ok());  // h = 0 does nothing
}

TEST(TileCodec, PickDisplayMode) {
  const std::vector<DisplayMode> modes = {{1920, 1080}, {1280, 720}, {2560, 1440}};
  struct Case {
    std::uint32_t w, h;
    DisplayMode expected;
  };
  for (const Case& c : {Case{2000, 1200, {1920, 1080}}, Case{800, 600, {1280, 720}},
                        Case{10000, 10000, {2560, 1440}}, Case{1920, 1080, {1920, 1080}},
                        Case{0, 0, {1280, 720}}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(pick_display_mode(modes, c.w, c.h), c.expected);
  }
  // The wish is clamped to 8192 x 4320 before it is compared.
  const std::vector<DisplayMode> big = {{8192, 4320}, {8192, 4321}, {1024, 768}};
  EXPECT_EQ(pick_display_mode(big, 10000, 10000), (DisplayMode{8192, 4320}));
  EXPECT_EQ(pick_display_mode({}, 1920, 1080), std::nullopt);

  // Ties: equal area, larger width wins among fits, smaller among misfits; equal modes go to the
  // last fitting one and the first misfit. Entries are told apart by address.
  const std::vector<DisplayMode> ties = {{1600, 900}, {1200, 1200}, {1600, 900}};
  EXPECT_EQ(*pick_display_mode(ties, 2000, 2000), (DisplayMode{1600, 900}));
  EXPECT_EQ(*pick_display_mode(ties, 100, 100), (DisplayMode{1200, 1200}));
}

}  // namespace
}  // namespace engine
