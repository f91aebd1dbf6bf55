// The screen as JPEG pieces of a 64 x 64 tile grid: change detection and idle refresh on the
// host, parallel encode and decode, and placing decoded pieces into the viewer's frame buffer.
//
// Frame buffers are width x height pixels of 4 bytes, rows top-down, no padding: BGRA (fourth
// byte ignored) on the host, RGBA on the viewer. Functions that index frames and tile maps expect
// buffers of the grid's size; the callers guarantee it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/worker_pool.h"

namespace engine {

class FlatRows;

inline constexpr std::uint32_t kTileSize = 64;

struct TileGrid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t cols = 0;  // ceil(width / 64)
  std::uint32_t rows = 0;  // ceil(height / 64)
  bool operator==(const TileGrid&) const = default;
};
TileGrid tile_grid(std::uint32_t width, std::uint32_t height);

// One byte per tile, row by row (index r * cols + c); non-zero marks the tile.
using TileMap = std::vector<std::uint8_t>;

using TileTime = std::chrono::steady_clock::time_point;

// When each tile was last sent because it changed.
struct TileStamps {
  TileGrid grid;
  std::vector<std::optional<TileTime>> stamps;  // cols * rows, row by row
};

struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const TileRect&) const = default;
};

// One JPEG piece: its rectangle in the frame and a JPEG image of exactly w x h pixels.
struct EncodedTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint8_t> jpeg;
  bool operator==(const EncodedTile&) const = default;
};

// A decoded piece: w x h pixels of 8-bit RGBA.
struct DecodedTile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayMode&) const = default;
};

// --- Host side ---

// Marks every tile whose pixels differ from the previous frame; all tiles without one. With
// `candidates` (a map of the grid), only the tiles it marks are compared: the caller knows that
// the others are unchanged.
TileMap diff_tiles(const TileGrid& grid, std::optional<std::span<const std::uint8_t>> previous,
                   std::span<const std::uint8_t> current, const TileMap* candidates = nullptr);
TileStamps new_tile_stamps(const TileGrid& grid);
void stamp_dirty_tiles(TileStamps& stamps, const TileMap& changed, TileTime now);
// Marks the tiles not in `changed` whose stamp is at least threshold_ms old, and clears their
// stamps: a tile is re-sent once after it stops changing.
TileMap idle_refresh_tiles(TileStamps& stamps, const TileMap& changed, TileTime now,
                           std::uint64_t threshold_ms);
// When idle_refresh_tiles will next have a tile to refresh (the oldest stamp plus the
// threshold); none while no tile waits for one.
std::optional<TileTime> next_idle_refresh(const TileStamps& stamps, std::uint64_t threshold_ms);
// Each maximal run of marked tiles in a tile row becomes one rectangle, row by row, left to right.
std::vector<TileRect> dirty_rects(const TileGrid& grid, const TileMap& map);

// Baseline JPEG of a BGRA rectangle; 4:4:4 when full_color, else 4:2:0.
EncodedTile encode_tile(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                        const TileRect& rect, bool full_color, int quality);
// One EncodedTile per rectangle, in order, spread over the hardware threads: the rectangles are
// cut into parallel_chunk_sizes chunks, run by the process's worker pool (core/worker_pool.h) and the
// calling thread, and the call returns when every chunk is done (on the calling thread alone as
// far as the system refuses threads).
std::vector<EncodedTile> encode_tiles_parallel(std::span<const std::uint8_t> frame,
                                               std::uint32_t frame_width,
                                               std::span<const TileRect> rects, bool full_color,
                                               int quality);
// Rectangles encoded alike.
struct EncodeRun {
  std::span<const TileRect> rects;
  bool full_color = false;
  int quality = 75;
};
// The rectangles of all runs, in order, as one parallel batch like encode_tiles_parallel, into
// `out` (resized to their number). Tiles already in `out` lend their buffers, so a caller that
// keeps `out` from frame to frame allocates nothing once the buffers have grown.
void encode_tiles_into(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                       std::span<const EncodeRun> runs, std::vector<EncodedTile>& out);

// Among the modes that fit the wish (clamped to 8192 x 4320), the largest; when none fits, the
// smallest. None for an empty list.
std::optional<DisplayMode> pick_display_mode(std::span<const DisplayMode> modes,
                                             std::uint32_t wished_width,
                                             std::uint32_t wished_height);

// --- Viewer side ---

// Reads the JPEG header first and refuses a size other than the tile's ("조각 크기가 맞지
// 않습니다") before any pixel memory is allocated; otherwise the decoder's own message.
core::Result<DecodedTile> decode_tile(const EncodedTile& tile);
// The same checks, then the tile's pixels straight into `out`: tile.h rows of tile.w RGBA pixels,
// `pitch` bytes apart (at least tile.w * 4; out must hold (h - 1) * pitch + w * 4 bytes).
core::Status decode_tile_into(const EncodedTile& tile, std::uint8_t* out, std::size_t pitch);
// One entry per tile, in order; empty where a tile failed to decode. Spread like
// encode_tiles_parallel.
std::vector<std::optional<DecodedTile>> decode_tiles_parallel(std::span<const EncodedTile> tiles);
// The bytes decode_tiles_packed needs for these tiles: w x h x 4 for each.
std::size_t packed_tiles_size(std::span<const EncodedTile> tiles);
// Decodes every tile into `pixels`, each packed right after the one before it (w * 4 bytes a
// row), spread like encode_tiles_parallel; nothing is allocated for pixels. `pixels` must hold
// packed_tiles_size(tiles) bytes. One flag per tile: true where it decoded.
std::vector<bool> decode_tiles_packed(std::span<const EncodedTile> tiles, std::span<std::uint8_t> pixels);
// Decodes every tile straight into its place in the RGBA frame, spread like encode_tiles_parallel:
// each through a buffer its thread keeps (up to 4 MB), so that a tile that fails to decode, or lies
// partly outside the frame, leaves the frame's pixels as they were. The tiles must not overlap (their
// order decides nothing); a tile with the size and bytes of an earlier one is copied from that
// one's place rather than decoded again. One flag per tile: true where it was placed; a tile whose
// decoding throws (no memory for its pixels) is not, nor are its copies. `placed`, when given, is
// called with a tile's index as soon as it is placed, on the thread that placed it (so several at
// once), while the others are still decoding; the first exception it throws is rethrown once every
// tile is done. The chunks of work go to `run` (core::run_chunks when empty), in whatever order it
// runs them; without `run` a batch takes as many threads as its work is worth (one for a screen gone
// one colour, up to every hardware thread for a screen of detail), with `run` (tests) it is cut for
// every hardware thread. `flat`, when given, learns what the batch wrote: the tiles that came out
// one colour (written as fills, as are their copies) and that the others' pixels are not known.
std::vector<bool> decode_tiles_in_place(std::span<const EncodedTile> tiles, std::span<std::uint8_t> frame,
                                        std::uint32_t frame_width,
                                        const std::function<void(std::size_t)>& placed = {},
                                        const core::ChunkRunner& run = {}, FlatRows* flat = nullptr);
// Copies the decoded rows into the RGBA frame; "조각이 화면 밖입니다" when a row would end beyond
// the buffer (rows already copied stay). decoded must hold tile.w * tile.h * 4 bytes.
core::Status blit_tile(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       const EncodedTile& tile, const DecodedTile& decoded);
// The same from packed rows (tile.w * tile.h * 4 bytes).
core::Status blit_tile(std::span<std::uint8_t> frame, std::uint32_t frame_width,
                       const EncodedTile& tile, std::span<const std::uint8_t> rgba);
// The rectangle's pixels packed row after row; the rectangle must lie inside the frame.
std::vector<std::uint8_t> copy_rect(std::span<const std::uint8_t> frame, std::uint32_t frame_width,
                                    const TileRect& rect);

// How the parallel runs cut n items for `threads` hardware threads: the sizes of the chunks, up to
// four a thread, which the workers claim one after another; a single chunk means the calling
// thread does all the work.
std::vector<std::size_t> parallel_chunk_sizes(std::size_t items, std::size_t threads);

}  // namespace engine
