#include "engine/tile_codec.h"

#include <turbojpeg.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/thread_object.h"
#include "core/worker_pool.h"
#include "engine/flat_rows.h"

namespace engine {
namespace {

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// One compressor and one decompressor per thread, made on first use and reused for every tile
// that thread handles.
struct Compressor {
  TjHandle handle{tjInitCompress()};
};
struct Decompressor {
  TjHandle handle;
};

tjhandle thread_compressor() {
  TjHandle& handle = core::thread_object<Compressor>().handle;
  if (!handle) {
    std::fputs("turbojpeg: cannot create a compressor\n", stderr);
    std::abort();
  }
  return handle.get();
}

// The decompressor is replaced after any failure: a handle that failed part-way keeps state that
// makes the next header read report the previous picture or fail outright.
TjHandle& thread_decompressor() {
  TjHandle& handle = core::thread_object<Decompressor>().handle;
  if (!handle) handle.reset(tjInitDecompress());
  if (!handle) {
    std::fputs("turbojpeg: cannot create a decompressor\n", stderr);
    std::abort();
  }
  return handle;
}

constexpr std::size_t kChunksPerThread = 4;

// Runs work(i) for every i in [0, n): on the calling thread when one chunk covers everything,
// otherwise one pool chunk of parallel_chunk_sizes each. Results go where work puts them, so
// their order is the input order whoever runs a chunk.
template <typename Work>
void for_each_parallel(std::size_t n, Work work, const core::ChunkRunner& run = {},
                       std::size_t threads = core::hardware_threads()) {
  const std::vector<std::size_t> chunks = parallel_chunk_sizes(n, threads);
  if (chunks.size() < 2) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  const std::size_t size = chunks.front();  // every chunk but the last has this size
  const std::function<void(std::size_t)> chunk = [&](std::size_t c) {
    const std::size_t begin = c * size;
    for (std::size_t i = begin; i < std::min(begin + size, n); ++i) work(i);
  };
  if (run) run(chunks.size(), chunk);
  else core::run_chunks(chunks.size(), chunk);
}

// The compressor's output buffer of this thread, kept across tiles: large enough for any tile
// of w x h at the given subsampling, so the compressor never allocates.
struct CompressBuffer {
  unsigned char* data = nullptr;
  unsigned long capacity = 0;
  ~CompressBuffer() { tjFree(data); }
  unsigned char* reserve(unsigned long wanted) {
    if (wanted > capacity) {
      tjFree(data);
      data = tjAlloc(static_cast<int>(wanted));
      if (data == nullptr) {
        std::fputs("turbojpeg: out of memory\n", stderr);
        std::abort();
      }
      capacity = wanted;
    }
    return data;
  }
};

void encode_tile_to(std::span<const std::uint8_t> frame, std::uint32_t frame_width, const TileRect& rect,
                    bool full_color, int quality, EncodedTile& out) {
  CompressBuffer& buffer = core::thread_object<CompressBuffer>();
  const int subsamp = full_color ? TJSAMP_444 : TJSAMP_420;
  // The encoder reads the rectangle in place with the frame's row pitch: no packed copy needed.
  const unsigned char* src = frame.data() + (std::size_t{rect.y} * frame_width + rect.x) * 4;
  unsigned char* jpeg = buffer.reserve(tjBufSize(static_cast<int>(rect.w), static_cast<int>(rect.h), subsamp));
  unsigned long size = buffer.capacity;
  const int rc = tjCompress2(thread_compressor(), src, static_cast<int>(rect.w), static_cast<int>(frame_width) * 4,
                             static_cast<int>(rect.h), TJPF_BGRX, &jpeg, &size, subsamp, quality, TJFLAG_NOREALLOC);
  if (rc != 0) {
    // Only a rectangle outside 1..65535 pixels per side gets here, which no caller makes.
    std::fprintf(stderr, "turbojpeg: %s\n", tjGetErrorStr2(thread_compressor()));
    std::abort();
  }
  out.x = rect.x;
  out.y = rect.y;
  out.w = rect.w;
  out.h = rect.h;
  out.jpeg.assign(jpeg, jpeg + size);
}

// Whether two rectangles of the frame have the same size and the same pixels (the padding byte
// of each pixel included); stops at the first row that differs.
bool same_pixels(std::span<const std::uint8_t> frame, std::uint32_t frame_width, const TileRect& a, const TileRect& b) {
  if (a.w != b.w || a.h != b.h) return false;
  const std::size_t row_bytes = std::size_t{a.w} * 4;
  for (std::uint32_t r = 0; r < a.h; ++r)
    if (std::memcmp(frame.data() + ((std::size_t{a.y} + r) * frame_width + a.x) * 4,
                    frame.data() + ((std::size_t{b.y} + r) * frame_width + b.x) * 4, row_bytes) != 0)
      return false;
  return true;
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
                   std::span<const std::uint8_t> current, const TileMap* candidates) {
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
      if (candidates && !(*candidates)[tile_index(grid, c, r)]) continue;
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

std::optional<TileTime> next_idle_refresh(const TileStamps& stamps, std::uint64_t threshold_ms) {
  std::optional<TileTime> oldest;
  for (const std::optional<TileTime>& stamp : stamps.stamps)
    if (stamp && (!oldest || *stamp < *oldest)) oldest = stamp;
  if (!oldest) return std::nullopt;
  return *oldest + std::chrono::milliseconds(threshold_ms);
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
  EncodedTile tile;
  encode_tile_to(frame, frame_width, rect, full_color, quality, tile);
  return tile;
}

std::vector<EncodedTile> encode_tiles_parallel(std::span<const std::uint8_t> frame,
                                               std::uint32_t frame_width,
                                               std::span<const TileRect> rects, bool full_color,
                                               int quality) {
  std::vector<EncodedTile> tiles;
  const EncodeRun run{rects, full_color, quality};
  encode_tiles_into(frame, frame_width, {&run, 1}, tiles);
  return tiles;
}

void encode_tiles_into(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                       std::span<const EncodeRun> runs, std::vector<EncodedTile>& out) {
  std::size_t n = 0;
  for (const EncodeRun& run : runs) n += run.rects.size();
  out.resize(n);
  // A rectangle with the pixels of the one before it in its run (rows of one colour across a
  // screen) takes that one's bytes, which encoding it again would give, instead of being encoded.
  std::vector<std::uint8_t> as_before(n, 0);
  for_each_parallel(n, [&](std::size_t i) {
    std::size_t r = 0;
    std::size_t k = i;
    while (k >= runs[r].rects.size()) k -= runs[r++].rects.size();
    const TileRect& rect = runs[r].rects[k];
    if (k > 0 && same_pixels(frame, frame_width, runs[r].rects[k - 1], rect)) {
      as_before[i] = 1;
      out[i].x = rect.x;
      out[i].y = rect.y;
      out[i].w = rect.w;
      out[i].h = rect.h;
      return;
    }
    encode_tile_to(frame, frame_width, rect, runs[r].full_color, runs[r].quality, out[i]);
  });
  for (std::size_t i = 1; i < n; ++i)
    if (as_before[i]) out[i].jpeg = out[i - 1].jpeg;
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

namespace {

// Reads the tile's JPEG header with this thread's decompressor and checks its size, before any
// pixel memory is touched: the header alone may claim 60000 x 60000.
core::Status check_header(const EncodedTile& tile) {
  TjHandle& handle = thread_decompressor();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), tile.jpeg.data(), static_cast<unsigned long>(tile.jpeg.size()), &width,
                          &height, &subsamp, &colorspace) != 0) {
    core::Error e = core::invalid_data(tjGetErrorStr2(handle.get()));
    handle.reset();
    return e;
  }
  if (static_cast<std::uint32_t>(width) != tile.w || static_cast<std::uint32_t>(height) != tile.h)
    return core::invalid_data("조각 크기가 맞지 않습니다");
  return {};
}

// After check_header: the pixels, rows `pitch` bytes apart. A tile whose data is damaged or ends
// early fails at the first sign of it, not after the decoder has filled the rest of its rows: a
// few bytes claiming 8192 x 8192 would otherwise cost a whole picture's decoding.
core::Status decompress_checked(const EncodedTile& tile, std::uint8_t* out, std::size_t pitch) {
  TjHandle& handle = thread_decompressor();
  if (tjDecompress2(handle.get(), tile.jpeg.data(), static_cast<unsigned long>(tile.jpeg.size()), out,
                    static_cast<int>(tile.w), static_cast<int>(pitch), static_cast<int>(tile.h), TJPF_RGBA,
                    TJFLAG_STOPONWARNING) != 0) {
    core::Error e = core::invalid_data(tjGetErrorStr2(handle.get()));
    handle.reset();
    return e;
  }
  return {};
}

}  // namespace

core::Status decode_tile_into(const EncodedTile& tile, std::uint8_t* out, std::size_t pitch) {
  QM_TRY(check_header(tile));
  return decompress_checked(tile, out, pitch);
}

core::Result<DecodedTile> decode_tile(const EncodedTile& tile) {
  QM_TRY(check_header(tile));
  DecodedTile out{tile.w, tile.h, std::vector<std::uint8_t>(std::size_t{tile.w} * tile.h * 4)};
  QM_TRY(decompress_checked(tile, out.rgba.data(), std::size_t{tile.w} * 4));
  return out;
}

std::vector<std::optional<DecodedTile>> decode_tiles_parallel(std::span<const EncodedTile> tiles) {
  std::vector<std::optional<DecodedTile>> out(tiles.size());
  for_each_parallel(tiles.size(), [&](std::size_t i) {
    auto decoded = decode_tile(tiles[i]);
    if (decoded.ok()) out[i] = std::move(decoded).value();
  });
  return out;
}

std::size_t packed_tiles_size(std::span<const EncodedTile> tiles) {
  std::size_t size = 0;
  for (const EncodedTile& t : tiles) size += std::size_t{t.w} * t.h * 4;
  return size;
}

std::vector<bool> decode_tiles_packed(std::span<const EncodedTile> tiles, std::span<std::uint8_t> pixels) {
  // Each tile's place in the buffer, from the sizes of the tiles before it.
  std::vector<std::size_t> offsets(tiles.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    offsets[i] = at;
    at += std::size_t{tiles[i].w} * tiles[i].h * 4;
  }
  // One byte per tile: threads may write neighbouring flags at once, which bits would not allow.
  std::vector<std::uint8_t> ok(tiles.size(), 0);
  for_each_parallel(tiles.size(), [&](std::size_t i) {
    ok[i] = decode_tile_into(tiles[i], pixels.data() + offsets[i], std::size_t{tiles[i].w} * 4).ok();
  });
  return std::vector<bool>(ok.begin(), ok.end());
}

namespace {

// For each tile, the first tile of the batch with its size and its very bytes (itself when none
// came before): the two decode to the same pixels.
std::vector<std::size_t> same_as_earlier(std::span<const EncodedTile> tiles) {
  std::vector<std::size_t> first(tiles.size());
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::size_t>, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const EncodedTile& t = tiles[i];
    std::vector<std::size_t>& alike = by_size[{t.w, t.h, t.jpeg.size()}];
    const auto same = std::find_if(alike.begin(), alike.end(), [&](std::size_t j) { return tiles[j].jpeg == t.jpeg; });
    first[i] = same != alike.end() ? *same : i;
    if (same == alike.end()) alike.push_back(i);
  }
  return first;
}

bool inside_frame(const EncodedTile& tile, std::size_t frame_size, std::uint32_t frame_width) {
  const std::uint64_t end = (std::uint64_t{tile.y} + tile.h) * frame_width * 4;
  return tile.w != 0 && tile.h != 0 && std::uint64_t{tile.x} + tile.w <= frame_width && end <= frame_size;
}

// Decodes the tile through a buffer its thread keeps (a tile, or a strip of the screen's width,
// stays in the cache from the decoder to the frame; one beyond kKeptBytes takes memory of its own
// for the moment) and copies it to its place: the frame changes only where it decoded whole.
// The tile's place in the frame (inside it) filled with one colour.
void fill_in_frame(const EncodedTile& tile, std::uint32_t colour, std::span<std::uint8_t> frame,
                   std::uint32_t frame_width) {
  for (std::uint32_t r = 0; r < tile.h; ++r)
    fill_pixels(frame.data() + ((std::size_t{tile.y} + r) * frame_width + tile.x) * 4, tile.w, colour);
}

// `colour` is set when every pixel of the tile came out one colour: then it is written as a fill,
// and so are its copies.
bool decode_into_frame(const EncodedTile& tile, std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       std::optional<std::uint32_t>& colour) {
  if (!inside_frame(tile, frame.size(), frame_width)) return false;
  constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  thread_local std::size_t kept_size = 0;
  const std::size_t size = std::size_t{tile.w} * tile.h * 4;
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* rows = nullptr;
  if (size <= kKeptBytes) {
    if (kept_size < size) {
      kept = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      kept_size = size;
    }
    rows = kept.get();
  } else {
    own = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    rows = own.get();
  }
  // Nothing is cleared: the decoder writes every byte that is copied.
  if (!decode_tile_into(tile, rows, std::size_t{tile.w} * 4).ok()) return false;
  if (std::uint32_t c = 0; one_colour(rows, std::size_t{tile.w} * tile.h, c)) {
    colour = c;
    fill_in_frame(tile, c, frame, frame_width);
    return true;
  }
  return blit_tile(frame, frame_width, tile, std::span<const std::uint8_t>(rows, size)).ok();
}

// Where each tile of a batch decoded into the frame stands. A tile that copies another waits on
// that one alone, and only once some thread has claimed it: the claimer is working on it then and
// waits on nothing, so no order of the work can leave a copy waiting for ever.
class TileStates {
 public:
  enum State : std::uint8_t { kWaiting, kClaimed, kPlaced, kFailed };
  explicit TileStates(std::size_t n) : states_(n, kWaiting) {}
  // Whether the calling thread is the one to place tile i.
  bool claim(std::size_t i) {
    std::lock_guard lock(mu_);
    if (states_[i] != kWaiting) return false;
    states_[i] = kClaimed;
    return true;
  }
  void settle(std::size_t i, State s) {
    {
      std::lock_guard lock(mu_);
      states_[i] = s;
    }
    settled_.notify_all();
  }
  // Tile i's end; it must have been claimed.
  State wait(std::size_t i) {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return states_[i] == kPlaced || states_[i] == kFailed; });
    return states_[i];
  }
  State get(std::size_t i) {
    std::lock_guard lock(mu_);
    return states_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable settled_;
  std::vector<State> states_;  // guarded by mu_
};

// Copies `from`'s pixels, already placed, to `tile`'s place (the same size).
bool copy_in_frame(const EncodedTile& from, std::optional<std::uint32_t> colour, const EncodedTile& tile,
                   std::span<std::uint8_t> frame, std::uint32_t frame_width) {
  if (!inside_frame(tile, frame.size(), frame_width)) return false;
  if (colour) {
    fill_in_frame(tile, *colour, frame, frame_width);
    return true;
  }
  const std::size_t row_bytes = std::size_t{tile.w} * 4;
  for (std::uint32_t r = 0; r < tile.h; ++r)
    std::memcpy(frame.data() + ((std::size_t{tile.y} + r) * frame_width + tile.x) * 4,
                frame.data() + ((std::size_t{from.y} + r) * frame_width + from.x) * 4, row_bytes);
  return true;
}

// The threads a batch is worth. Each thread the pool wakes costs a hand-over of tens of
// microseconds (more on a virtual machine), so a batch of little work is done sooner on the calling
// thread alone than woken helpers spend getting to it: a screen gone one colour (two strips of one
// colour to decode, the rest copies of them) takes one thread, a screen of photographs every one.
// What a tile costs to decode grows with its pixels (colour conversion, writing) and with its
// compressed bytes (the entropy decoding and the transforms of blocks with detail); a copied pixel
// is the unit, and a thread is worth about 2 million of them (half a millisecond).
std::size_t decode_threads(std::span<const EncodedTile> tiles, const std::vector<std::size_t>& first) {
  constexpr std::uint64_t kPerPixel = 2, kPerByte = 16, kPerThread = 2'000'000;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::uint64_t area = std::uint64_t{tiles[i].w} * tiles[i].h;
    work += first[i] == i ? area * kPerPixel + tiles[i].jpeg.size() * kPerByte : area;
  }
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(work / kPerThread, 1, std::max<std::size_t>(core::hardware_threads(), 1)));
}

}  // namespace

std::vector<bool> decode_tiles_in_place(std::span<const EncodedTile> tiles, std::span<std::uint8_t> frame,
                                        std::uint32_t frame_width, const std::function<void(std::size_t)>& placed,
                                        const core::ChunkRunner& run, FlatRows* flat) {
  // A tile with the bytes of an earlier one (rows of one colour across a screen) is copied from
  // that one's place once it is there, instead of being decoded again. The tiles decoded come first
  // in the order of work, so a copy mostly finds the one it copies taken by another thread already;
  // one that finds it untouched decodes it itself.
  const std::vector<std::size_t> first = same_as_earlier(tiles);
  std::vector<std::size_t> order;
  order.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i)
    if (first[i] == i) order.push_back(i);
  for (std::size_t i = 0; i < tiles.size(); ++i)
    if (first[i] != i) order.push_back(i);
  TileStates states(tiles.size());
  // Each decoded tile's colour where it came out one colour; written before its state settles,
  // which publishes it to the copies that wait on it.
  std::vector<std::optional<std::uint32_t>> colours(tiles.size());
  std::mutex error_mu;
  std::exception_ptr error;  // the first the caller's `placed` threw; guarded by error_mu
  const auto tell = [&](std::size_t i) {
    if (!placed) return;
    try {
      placed(i);
    } catch (...) {
      std::lock_guard lock(error_mu);
      if (!error) error = std::current_exception();
    }
  };
  for_each_parallel(
      order.size(),
      [&](std::size_t k) {
        const std::size_t i = order[k];
        const std::size_t source = first[i];
        if (states.claim(source)) {
          bool ok = false;
          try {
            ok = decode_into_frame(tiles[source], frame, frame_width, colours[source]);
          } catch (...) {
            // No memory for a large tile's pixels: it keeps the old ones, as a tile that does not
            // decode does, and the batch goes on.
          }
          states.settle(source, ok ? TileStates::kPlaced : TileStates::kFailed);
          if (ok) tell(source);
        }
        if (source == i) return;
        const bool ok = states.wait(source) == TileStates::kPlaced &&
                        copy_in_frame(tiles[source], colours[source], tiles[i], frame, frame_width);
        states.settle(i, ok ? TileStates::kPlaced : TileStates::kFailed);
        if (ok) tell(i);
      },
      run, run ? core::hardware_threads() : decode_threads(tiles, first));
  std::vector<bool> ok(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) ok[i] = states.get(i) == TileStates::kPlaced;
  if (flat)
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileRect r{tiles[i].x, tiles[i].y, tiles[i].w, tiles[i].h};
      if (const std::optional<std::uint32_t>& c = colours[first[i]]; ok[i] && c) flat->filled(r, *c);
      else flat->forget(r);
    }
  if (error) std::rethrow_exception(error);
  return ok;
}

core::Status blit_tile(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       const EncodedTile& tile, std::span<const std::uint8_t> rgba) {
  const std::size_t row_bytes = std::size_t{tile.w} * 4;
  for (std::uint32_t i = 0; i < tile.h; ++i) {
    const std::uint64_t off = (std::uint64_t{tile.y} + i) * frame_width * 4 + std::uint64_t{tile.x} * 4;
    if (off + row_bytes > frame.size()) return core::invalid_data("조각이 화면 밖입니다");
    std::memcpy(frame.data() + off, rgba.data() + i * row_bytes, row_bytes);
  }
  return {};
}

core::Status blit_tile(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       const EncodedTile& tile, const DecodedTile& decoded) {
  return blit_tile(frame, frame_width, tile, std::span<const std::uint8_t>(decoded.rgba));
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
  // Up to four chunks a thread: a thread the system holds back (a busy machine) holds back only
  // the chunk it runs, and the others take the rest.
  const std::size_t c = (items + kChunksPerThread * t - 1) / (kChunksPerThread * t);
  std::vector<std::size_t> sizes;
  for (std::size_t left = items; left > 0; left -= std::min(c, left)) sizes.push_back(std::min(c, left));
  return sizes;
}

}  // namespace engine
