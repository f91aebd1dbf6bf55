#include "engine/tile_codec.h"

#include <turbojpeg.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace engine {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferFree>;

// One compressor and one decompressor per thread, made on first use and reused for every tile
// that thread handles.
tjhandle thread_compressor() {
  thread_local TjHandle handle(tjInitCompress());
  if (!handle) {
    std::fputs("turbojpeg: cannot create a compressor\n", stderr);
    std::abort();
  }
  return handle.get();
}

// The decompressor is replaced after any failure: a handle that failed part-way keeps state that
// makes the next header read report the previous picture or fail outright.
TjHandle& thread_decompressor() {
  thread_local TjHandle handle;
  if (!handle) handle.reset(tjInitDecompress());
  if (!handle) {
    std::fputs("turbojpeg: cannot create a decompressor\n", stderr);
    std::abort();
  }
  return handle;
}

// The hardware threads this thread may run on (its CPU affinity where the system tells), 1 when
// the system cannot tell.
std::size_t hardware_threads() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs work(i) for every i in [0, n) and returns the results in input order: on the calling thread
// when one chunk covers everything, otherwise one scoped worker per chunk. When the system
// refuses a thread (resource limits), that chunk and the ones after it run on the calling thread.
template <typename R, typename Work>
std::vector<R> run_parallel(std::size_t n, Work work) {
  std::vector<R> results(n);
  const std::vector<std::size_t> chunks = parallel_chunk_sizes(n, hardware_threads());
  if (chunks.size() < 2) {
    for (std::size_t i = 0; i < n; ++i) results[i] = work(i);
    return results;
  }
  std::vector<std::jthread> workers;
  workers.reserve(chunks.size());
  std::size_t begin = 0;
  for (const std::size_t size : chunks) {
    try {
      workers.emplace_back([&results, &work, begin, size] {
        for (std::size_t i = begin; i < begin + size; ++i) results[i] = work(i);
      });
    } catch (const std::system_error&) {
      for (std::size_t i = begin; i < n; ++i) results[i] = work(i);
      break;
    }
    begin += size;
  }
  workers.clear();  // joins
  return results;
}

std::size_t tile_index(const TileGrid& g, std::uint32_t c, std::uint32_t r) {
  return std::size_t{r} * g.cols + c;
}

}  // namespace

TileGrid tile_grid(std::uint32_t width, std::uint32_t height) {
  return {width, height, static_cast<std::uint32_t>((std::uint64_t{width} + kTileSize - 1) / kTileSize),
          static_cast<std::uint32_t>((std::uint64_t{height} + kTileSize - 1) / kTileSize)};
}

TileMap diff_tiles(const TileGrid& grid, std::optional<std::span<const std::uint8_t>> previous,
                   std::span<const std::uint8_t> current) {
  TileMap map(std::size_t{grid.cols} * grid.rows, 0);
  if (!previous) {
    std::fill(map.begin(), map.end(), 1);
    return map;
  }
  const std::size_t stride = std::size_t{grid.width} * 4;
  for (std::uint32_t r = 0; r < grid.rows; ++r) {
    const std::uint32_t y0 = r * kTileSize;
    const std::uint32_t y1 = std::min(y0 + kTileSize, grid.height);
    for (std::uint32_t c = 0; c < grid.cols; ++c) {
      const std::uint32_t x0 = c * kTileSize;
      const std::size_t row_bytes = std::size_t{std::min(x0 + kTileSize, grid.width) - x0} * 4;
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::size_t off = y * stride + std::size_t{x0} * 4;
        if (std::memcmp(previous->data() + off, current.data() + off, row_bytes) != 0) {
          map[tile_index(grid, c, r)] = 1;
          break;
        }
      }
    }
  }
  return map;
}

TileStamps new_tile_stamps(const TileGrid& grid) {
  return {grid, std::vector<std::optional<TileTime>>(std::size_t{grid.cols} * grid.rows)};
}

void stamp_dirty_tiles(TileStamps& stamps, const TileMap& changed, TileTime now) {
  for (std::size_t i = 0; i < stamps.stamps.size(); ++i) {
    if (changed[i]) stamps.stamps[i] = now;
  }
}

TileMap idle_refresh_tiles(TileStamps& stamps, const TileMap& changed, TileTime now,
                           std::uint64_t threshold_ms) {
  TileMap refresh(stamps.stamps.size(), 0);
  for (std::size_t i = 0; i < stamps.stamps.size(); ++i) {
    std::optional<TileTime>& stamp = stamps.stamps[i];
    if (changed[i] || !stamp) continue;
    const auto age = now > *stamp ? now - *stamp : TileTime::duration::zero();
    const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    if (static_cast<std::uint64_t>(age_ms) >= threshold_ms) {
      refresh[i] = 1;
      stamp.reset();
    }
  }
  return refresh;
}

std::vector<TileRect> dirty_rects(const TileGrid& grid, const TileMap& map) {
  std::vector<TileRect> rects;
  for (std::uint32_t r = 0; r < grid.rows; ++r) {
    const std::uint32_t y = r * kTileSize;
    const std::uint32_t h = std::min(kTileSize, grid.height - y);
    std::uint32_t c = 0;
    while (c < grid.cols) {
      if (!map[tile_index(grid, c, r)]) {
        ++c;
        continue;
      }
      const std::uint32_t a = c;
      while (c < grid.cols && map[tile_index(grid, c, r)]) ++c;
      const std::uint32_t x = a * kTileSize;
      const std::uint32_t w = c == grid.cols ? grid.width - x : c * kTileSize - x;
      rects.push_back({x, y, w, h});
    }
  }
  return rects;
}

EncodedTile encode_tile(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                        const TileRect& rect, bool full_color, int quality) {
  // The encoder reads the rectangle in place with the frame's row pitch: no packed copy needed.
  const unsigned char* src = frame.data() + (std::size_t{rect.y} * frame_width + rect.x) * 4;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(thread_compressor(), src, static_cast<int>(rect.w),
                             static_cast<int>(frame_width) * 4, static_cast<int>(rect.h), TJPF_BGRX,
                             &out, &out_size, full_color ? TJSAMP_444 : TJSAMP_420, quality, 0);
  TjBuffer owned(out);
  if (rc != 0) {
    // Only a rectangle outside 1..65535 pixels per side gets here, which no caller makes.
    std::fprintf(stderr, "turbojpeg: %s\n", tjGetErrorStr2(thread_compressor()));
    std::abort();
  }
  return {rect.x, rect.y, rect.w, rect.h, std::vector<std::uint8_t>(out, out + out_size)};
}

std::vector<EncodedTile> encode_tiles_parallel(std::span<const std::uint8_t> frame,
                                               std::uint32_t frame_width,
                                               std::span<const TileRect> rects, bool full_color,
                                               int quality) {
  return run_parallel<EncodedTile>(rects.size(), [&](std::size_t i) {
    return encode_tile(frame, frame_width, rects[i], full_color, quality);
  });
}

std::optional<DisplayMode> pick_display_mode(std::span<const DisplayMode> modes,
                                             std::uint32_t wished_width,
                                             std::uint32_t wished_height) {
  const std::uint32_t ww = std::min<std::uint32_t>(wished_width, 8192);
  const std::uint32_t wh = std::min<std::uint32_t>(wished_height, 4320);
  auto area = [](const DisplayMode& m) { return std::uint64_t{m.width} * m.height; };
  const DisplayMode* best_fit = nullptr;
  const DisplayMode* smallest = nullptr;
  for (const DisplayMode& m : modes) {
    if (m.width <= ww && m.height <= wh) {
      // Ties go to the later mode.
      if (!best_fit || area(m) > area(*best_fit) ||
          (area(m) == area(*best_fit) && m.width >= best_fit->width))
        best_fit = &m;
    }
    // Ties go to the earlier mode.
    if (!smallest || area(m) < area(*smallest) ||
        (area(m) == area(*smallest) && m.width < smallest->width))
      smallest = &m;
  }
  if (best_fit) return *best_fit;
  if (smallest) return *smallest;
  return std::nullopt;
}

core::Result<DecodedTile> decode_tile(const EncodedTile& tile) {
  TjHandle& handle = thread_decompressor();
  tjhandle tj = handle.get();
  auto failed = [&handle](const char* message) {
    core::Error e = core::invalid_data(message);
    handle.reset();
    return e;
  };
  const auto* jpeg = tile.jpeg.data();
  const auto jpeg_size = static_cast<unsigned long>(tile.jpeg.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg, jpeg_size, &width, &height, &subsamp, &colorspace) != 0)
    return failed(tjGetErrorStr2(tj));
  // Checked before any pixel memory is allocated: the header alone may claim 60000 x 60000.
  if (static_cast<std::uint32_t>(width) != tile.w || static_cast<std::uint32_t>(height) != tile.h)
    return core::invalid_data("조각 크기가 맞지 않습니다");
  DecodedTile out{tile.w, tile.h, std::vector<std::uint8_t>(std::size_t{tile.w} * tile.h * 4)};
  if (tjDecompress2(tj, jpeg, jpeg_size, out.rgba.data(), width, width * 4, height, TJPF_RGBA, 0) != 0)
    return failed(tjGetErrorStr2(tj));
  return out;
}

std::vector<std::optional<DecodedTile>> decode_tiles_parallel(std::span<const EncodedTile> tiles) {
  return run_parallel<std::optional<DecodedTile>>(tiles.size(), [&](std::size_t i) {
    auto decoded = decode_tile(tiles[i]);
    return decoded.ok() ? std::optional<DecodedTile>(std::move(decoded).value()) : std::nullopt;
  });
}

core::Status blit_tile(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       const EncodedTile& tile, const DecodedTile& decoded) {
  const std::size_t row_bytes = std::size_t{tile.w} * 4;
  for (std::uint32_t i = 0; i < tile.h; ++i) {
    const std::uint64_t off = (std::uint64_t{tile.y} + i) * frame_width * 4 + std::uint64_t{tile.x} * 4;
    if (off + row_bytes > frame.size()) return core::invalid_data("조각이 화면 밖입니다");
    std::memcpy(frame.data() + off, decoded.rgba.data() + i * row_bytes, row_bytes);
  }
  return {};
}

std::vector<std::uint8_t> copy_rect(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                                    const TileRect& rect) {
  const std::size_t row_bytes = std::size_t{rect.w} * 4;
  std::vector<std::uint8_t> out(row_bytes * rect.h);
  for (std::uint32_t i = 0; i < rect.h; ++i) {
    const std::size_t off = ((std::size_t{rect.y} + i) * frame_width + rect.x) * 4;
    std::memcpy(out.data() + i * row_bytes, frame.data() + off, row_bytes);
  }
  return out;
}

std::vector<std::size_t> parallel_chunk_sizes(std::size_t items, std::size_t threads) {
  const std::size_t t = std::min(items, std::max<std::size_t>(threads, 1));
  if (t < 2) return items == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{items};
  const std::size_t c = (items + t - 1) / t;
  std::vector<std::size_t> sizes;
  for (std::size_t left = items; left > 0; left -= std::min(c, left)) sizes.push_back(std::min(c, left));
  return sizes;
}

}  // namespace engine
