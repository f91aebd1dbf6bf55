#include "engine/remote_screen.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/thread_object.h"

namespace engine {
namespace {

// Whether touched(i) holds for a cell of the tile grid (`cols` x `rows` cells over a `width` x
// `height` picture, i its index row by row) that the tile covers in part or whole; a tile that
// shows nothing covers none. Cells are asked in order and the first that holds ends the walk.
template <typename Touched>
bool any_cell_of(const EncodedTile& tile, std::uint32_t width, std::uint32_t height, std::uint32_t cols,
                 std::uint32_t rows, Touched touched) {
  if (tile.w == 0 || tile.h == 0 || tile.x >= width || tile.y >= height) return false;
  const std::uint64_t last_col = std::min<std::uint64_t>((std::uint64_t{tile.x} + tile.w - 1) / kTileSize, cols - 1);
  const std::uint64_t last_row = std::min<std::uint64_t>((std::uint64_t{tile.y} + tile.h - 1) / kTileSize, rows - 1);
  for (std::uint64_t r = tile.y / kTileSize; r <= last_row; ++r)
    for (std::uint64_t c = tile.x / kTileSize; c <= last_col; ++c)
      if (touched(static_cast<std::size_t>(r * cols + c))) return true;
  return false;
}

// Sizes come from the peer: computed in 64 bits so that no product wraps.
void resize_cleared(RemoteScreen& screen, std::uint32_t width, std::uint32_t height) {
  screen.width = width;
  screen.height = height;
  const std::size_t size = static_cast<std::size_t>(std::uint64_t{width} * height * 4);
  // A smaller screen gives back what a larger one took.
  if (size < screen.pixels.capacity() / 2) std::vector<std::uint8_t>().swap(screen.pixels);
  screen.pixels.assign(size, 0);
  screen.flat.reset(width, height, 0);
  screen.pending.reset(width, height);
  ++screen.size_epoch;
}

void mark_dirty(RemoteScreen& screen, const EncodedTile& tile) {
  if (!screen.full_upload) screen.dirty.push_back({tile.x, tile.y, tile.w, tile.h});
  if (screen.dirty.size() > kMaxDirtyRects) {
    screen.dirty.clear();
    screen.full_upload = true;
  }
}

// Copies decoded tiles into the picture and marks them: `pixels` holds them packed in tile order
// (decode_tiles_packed); a tile that did not decode or lies outside the frame is skipped.
void place_decoded(RemoteScreen& screen, std::span<const EncodedTile> tiles, const std::vector<bool>& decoded,
                   std::span<const std::uint8_t> pixels) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < tiles.size() && i < decoded.size(); ++i) {
    const EncodedTile& tile = tiles[i];
    const std::size_t size = std::size_t{tile.w} * tile.h * 4;
    const std::size_t at = offset;
    offset += size;
    if (!decoded[i] || at + size > pixels.size()) continue;
    const bool placed = blit_tile(screen.pixels, screen.width, tile, pixels.subspan(at, size)).ok();
    screen.flat.forget({tile.x, tile.y, tile.w, tile.h});  // rows up to one that failed may be written
    if (placed) mark_dirty(screen, tile);
  }
}

// The parts of `a` outside `b`: up to four rectangles.
void subtract(const TileRect& a, const TileRect& b, std::vector<TileRect>& out) {
  const std::uint64_t ax1 = std::uint64_t{a.x} + a.w, ay1 = std::uint64_t{a.y} + a.h;
  const std::uint64_t bx1 = std::uint64_t{b.x} + b.w, by1 = std::uint64_t{b.y} + b.h;
  if (b.x >= ax1 || b.y >= ay1 || a.x >= bx1 || a.y >= by1 || b.w == 0 || b.h == 0) {
    out.push_back(a);
    return;
  }
  const std::uint32_t top = std::max(a.y, b.y), bottom = static_cast<std::uint32_t>(std::min(ay1, by1));
  if (b.y > a.y) out.push_back({a.x, a.y, a.w, b.y - a.y});
  if (by1 < ay1) out.push_back({a.x, bottom, a.w, static_cast<std::uint32_t>(ay1 - by1)});
  if (b.x > a.x) out.push_back({a.x, top, b.x - a.x, bottom - top});
  if (bx1 < ax1) out.push_back({static_cast<std::uint32_t>(bx1), top, static_cast<std::uint32_t>(ax1 - bx1), bottom - top});
}

// place_decoded for a batch placed after newer ones: each tile goes only where none of `newer`
// wrote, part by part.
void place_decoded_under(RemoteScreen& screen, std::span<const EncodedTile> tiles, const std::vector<bool>& decoded,
                         std::span<const std::uint8_t> pixels, const std::vector<TileRect>& newer) {
  std::size_t offset = 0;
  std::vector<TileRect> parts, next;
  for (std::size_t i = 0; i < tiles.size() && i < decoded.size(); ++i) {
    const EncodedTile& tile = tiles[i];
    const std::size_t size = std::size_t{tile.w} * tile.h * 4;
    const std::size_t at = offset;
    offset += size;
    if (!decoded[i] || at + size > pixels.size()) continue;
    if ((std::uint64_t{tile.y} + tile.h) * screen.width * 4 > screen.pixels.size() ||
        std::uint64_t{tile.x} + tile.w > screen.width)
      continue;  // outside the picture, as blit_tile refuses it
    parts.assign(1, TileRect{tile.x, tile.y, tile.w, tile.h});
    for (const TileRect& n : newer) {
      next.clear();
      for (const TileRect& p : parts) subtract(p, n, next);
      parts.swap(next);
      if (parts.empty()) break;
    }
    const std::uint8_t* source = pixels.data() + at;
    for (const TileRect& p : parts) {
      const std::size_t row_bytes = std::size_t{p.w} * 4;
      for (std::uint32_t row = 0; row < p.h; ++row) {
        const std::size_t from = (std::size_t{p.y - tile.y + row} * tile.w + (p.x - tile.x)) * 4;
        const std::size_t to = ((std::size_t{p.y} + row) * screen.width + p.x) * 4;
        std::memcpy(screen.pixels.data() + to, source + from, row_bytes);
      }
      screen.flat.forget(p);
      mark_dirty(screen, EncodedTile{p.x, p.y, p.w, p.h, {}});
    }
  }
}

void smooth_decode_ms(RemoteScreen& screen, float ms) {
  screen.decode_ms = screen.decode_ms == 0 ? ms : 0.8f * screen.decode_ms + 0.2f * ms;
}

// `tiles` is the frame's own when the message may give them up.
void apply_frame(RemoteScreen& screen, const FrameUpdate& frame, const ReceivedHostMessage& received,
                 std::vector<EncodedTile>* tiles) {
  if (frame.width != screen.width || frame.height != screen.height) {
    resize_cleared(screen, frame.width, frame.height);
    screen.dirty.clear();
    screen.full_upload = true;
  }
  if (received.encoded) {
    // Tiles beyond one frame's worth of area are dropped, as the decoding receiver drops them.
    const std::size_t kept = tiles_within_frame_area(frame);
    for (std::size_t i = 0; i < kept; ++i)
      screen.pending.add(tiles != nullptr ? std::move((*tiles)[i]) : EncodedTile(frame.tiles[i]));
    screen.frames += 1;
    screen.bytes += received.plaintext_size;
    return;
  }
  place_decoded(screen, frame.tiles, received.decoded_tiles, received.decoded_pixels);
  screen.frames += 1;
  screen.bytes += received.plaintext_size;
  smooth_decode_ms(screen, received.decode_ms);
}

// The calling thread's decode buffer.
DecodeBuffer& decode_buffer() {
  return core::thread_object<DecodeBuffer>();
}

std::span<std::uint8_t> thread_decode_buffer(std::size_t size) { return decode_buffer().take(size); }

}  // namespace

std::size_t tiles_within_frame_area(const FrameUpdate& frame) {
  const std::uint64_t area = std::uint64_t{frame.width} * frame.height;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < frame.tiles.size(); ++i) {
    sum += std::uint64_t{frame.tiles[i].w} * frame.tiles[i].h;
    if (sum > area) return i;
  }
  return frame.tiles.size();
}

std::span<std::uint8_t> DecodeBuffer::take(std::size_t size) {
  if (size > capacity_) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
  }
  return {data_.get(), size};
}

void DecodeBuffer::release() {
  data_.reset();
  capacity_ = 0;
}

void release_decode_buffer() { decode_buffer().release(); }

std::size_t decode_buffer_capacity() { return decode_buffer().capacity(); }

core::Result<ReceivedHostMessage> receive_host_message(std::span<const std::uint8_t> plaintext,
                                                       const core::Clock& clock) {
  auto message = decode_host_message(plaintext);
  QM_TRY(message);
  ReceivedHostMessage received{std::move(message).value(), plaintext.size(), {}, 0};
  if (const auto* frame = std::get_if<FrameUpdate>(&received.message)) {
    const auto start = clock.now();
    // Each decoded tile takes w x h x 4 bytes: tiles beyond one frame's worth of area are not
    // decoded, so a record of a few MB cannot make the viewer hold gigabytes of pixels.
    const std::span<const EncodedTile> tiles(frame->tiles);
    const std::span<const EncodedTile> decoded = tiles.first(tiles_within_frame_area(*frame));
    const std::span<std::uint8_t> pixels = thread_decode_buffer(packed_tiles_size(decoded));
    received.decoded_tiles = decode_tiles_packed(decoded, pixels);
    received.decoded_tiles.resize(tiles.size());
    received.decoded_pixels = pixels;
    const std::chrono::duration<float, std::milli> took = clock.now() - start;
    received.decode_ms = took.count();
  }
  return received;
}

namespace {

void apply_message(RemoteScreen& screen, const ReceivedHostMessage& received, std::vector<EncodedTile>* tiles) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Welcome>) {
          resize_cleared(screen, m.width, m.height);
        } else if constexpr (std::is_same_v<T, FrameUpdate>) {
          apply_frame(screen, m, received, tiles);
        } else if constexpr (std::is_same_v<T, Cursor>) {
          screen.cursor = RemoteCursor{m.x, m.y};
          screen.cursor_shape = m.shape;
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          screen.clipboard = m.text;
        } else if constexpr (std::is_same_v<T, Stats>) {
          screen.encode_ms = static_cast<float>(m.encode_us) / 1000.0f;
          screen.rtt_ms = static_cast<float>(m.rtt_us) / 1000.0f;
          ++screen.stats_received;
        } else if constexpr (std::is_same_v<T, Notice>) {
          screen.notice = m.text;
        }
      },
      received.message);
}

}  // namespace

void apply_host_message(RemoteScreen& screen, const ReceivedHostMessage& received) {
  apply_message(screen, received, nullptr);
}

void apply_host_message(RemoteScreen& screen, ReceivedHostMessage&& received) {
  auto* frame = std::get_if<FrameUpdate>(&received.message);
  apply_message(screen, received, frame != nullptr ? &frame->tiles : nullptr);
}

core::Result<ReceivedHostMessage> receive_encoded_host_message(std::span<const std::uint8_t> plaintext) {
  auto message = decode_host_message(plaintext);
  QM_TRY(message);
  ReceivedHostMessage received{std::move(message).value(), plaintext.size(), {}, 0};
  received.encoded = std::holds_alternative<FrameUpdate>(received.message);
  return received;
}

PendingDecode take_pending(RemoteScreen& screen) {
  PendingDecode work;
  work.tiles = screen.pending.take();
  work.size_epoch = screen.size_epoch;
  if (work.tiles.empty()) return work;
  work.batch = ++screen.batches_taken;
  screen.batches_out.push_back(work.batch);
  return work;
}

void decode_pending(PendingDecode& work, const core::Clock& clock) { decode_pending(work, clock, decode_buffer()); }

void decode_pending(PendingDecode& work, const core::Clock& clock, DecodeBuffer& buffer) {
  if (work.tiles.empty()) return;
  const auto start = clock.now();
  const std::span<std::uint8_t> pixels = buffer.take(packed_tiles_size(work.tiles));
  work.decoded = decode_tiles_packed(work.tiles, pixels);
  work.pixels = pixels;
  const std::chrono::duration<float, std::milli> took = clock.now() - start;
  work.decode_ms = took.count();
}

namespace {

// Whether two of the tiles may share a pixel: they share a cell of the tile grid. Tiles outside the
// picture count for nothing, as they are not placed.
bool tiles_may_overlap(std::span<const EncodedTile> tiles, std::uint32_t width, std::uint32_t height) {
  const TileGrid grid = tile_grid(width, height);
  std::vector<std::uint8_t> taken(std::size_t{grid.cols} * grid.rows, 0);
  return std::any_of(tiles.begin(), tiles.end(), [&](const EncodedTile& t) {
    return any_cell_of(t, width, height, grid.cols, grid.rows,
                       [&](std::size_t cell) { return std::exchange(taken[cell], 1) != 0; });
  });
}

}  // namespace

void decode_pending_in_place(RemoteScreen& screen, PendingDecode& work, const core::Clock& clock,
                             DecodeBuffer& buffer, const std::function<void(const TileRect&)>& placed) {
  if (work.tiles.empty() || work.size_epoch != screen.size_epoch) return;  // for a picture that is gone
  if (tiles_may_overlap(work.tiles, screen.width, screen.height)) {
    decode_pending(work, clock, buffer);
    return;
  }
  const auto start = clock.now();
  std::function<void(std::size_t)> each;
  if (placed)
    each = [&](std::size_t i) { placed(TileRect{work.tiles[i].x, work.tiles[i].y, work.tiles[i].w, work.tiles[i].h}); };
  work.decoded = decode_tiles_in_place(work.tiles, screen.pixels, screen.width, each, {}, &screen.flat);
  work.in_place = true;
  const std::chrono::duration<float, std::milli> took = clock.now() - start;
  work.decode_ms = took.count();
}

void place_pending(RemoteScreen& screen, const PendingDecode& work) {
  if (work.tiles.empty()) return;
  std::erase(screen.batches_out, work.batch);
  if (work.in_place) {
    for (std::size_t i = 0; i < work.tiles.size() && i < work.decoded.size(); ++i)
      if (work.decoded[i]) mark_dirty(screen, work.tiles[i]);
    smooth_decode_ms(screen, work.decode_ms);
  } else if (work.size_epoch == screen.size_epoch) {
    std::vector<TileRect> newer;
    for (const RemoteScreen::PlacedPart& p : screen.placed_since)
      if (p.batch > work.batch) newer.push_back(p.rect);
    if (newer.empty()) place_decoded(screen, work.tiles, work.decoded, work.pixels);
    else place_decoded_under(screen, work.tiles, work.decoded, work.pixels, newer);
    smooth_decode_ms(screen, work.decode_ms);
  }
  // What this batch wrote counts only for batches taken before it and still out.
  if (screen.batches_out.empty()) {
    screen.placed_since.clear();
    return;
  }
  const std::uint64_t oldest = *std::min_element(screen.batches_out.begin(), screen.batches_out.end());
  std::erase_if(screen.placed_since, [&](const RemoteScreen::PlacedPart& p) { return p.batch <= oldest; });
  if (work.batch > oldest && work.size_epoch == screen.size_epoch)
    for (const EncodedTile& t : work.tiles) screen.placed_since.push_back({work.batch, {t.x, t.y, t.w, t.h}});
}

void PendingTiles::reset(std::uint32_t width, std::uint32_t height) {
  const TileGrid grid = tile_grid(width, height);
  width_ = width;
  height_ = height;
  cols_ = grid.cols;
  rows_ = grid.rows;
  newest_.assign(std::size_t{cols_} * rows_, 0);
  tiles_.clear();
  bytes_ = 0;
  area_ = 0;
}

void PendingTiles::add(EncodedTile&& tile) {
  const std::uint64_t seq = next_seq_++;
  // The cells the tile covers whole (a cell at the right or bottom edge ends with the picture).
  const std::uint64_t right = std::min<std::uint64_t>(std::uint64_t{tile.x} + tile.w, width_);
  const std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t{tile.y} + tile.h, height_);
  for (std::uint64_t r = (std::uint64_t{tile.y} + kTileSize - 1) / kTileSize; r < rows_; ++r) {
    const std::uint64_t cell_bottom = std::min<std::uint64_t>((r + 1) * kTileSize, height_);
    if (cell_bottom > bottom) break;
    for (std::uint64_t c = (std::uint64_t{tile.x} + kTileSize - 1) / kTileSize; c < cols_; ++c) {
      const std::uint64_t cell_right = std::min<std::uint64_t>((c + 1) * kTileSize, width_);
      if (cell_right > right) break;
      newest_[r * cols_ + c] = seq;
    }
  }
  bytes_ += tile.jpeg.size();
  area_ += std::uint64_t{tile.w} * tile.h;
  tiles_.push_back(Entry{seq, std::move(tile)});
  // Tiles that later ones covered go first; what is left decides whether the budget holds.
  if (tiles_.size() > 2 * newest_.size() + 64 || area_ > area_budget()) compact();
}

std::uint64_t PendingTiles::area_budget() const {
  return 2 * std::uint64_t{width_} * height_ + std::uint64_t{kTileSize} * kTileSize;
}

bool PendingTiles::live(const Entry& entry) const {
  return any_cell_of(entry.tile, width_, height_, cols_, rows_,
                     [&](std::size_t cell) { return newest_[cell] <= entry.seq; });
}

void PendingTiles::compact() {
  std::size_t kept = 0;
  bytes_ = 0;
  area_ = 0;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    if (!live(tiles_[i])) continue;
    bytes_ += tiles_[i].tile.jpeg.size();
    area_ += std::uint64_t{tiles_[i].tile.w} * tiles_[i].tile.h;
    if (kept != i) tiles_[kept] = std::move(tiles_[i]);
    ++kept;
  }
  tiles_.resize(kept);
}

std::vector<EncodedTile> PendingTiles::take() {
  compact();
  std::vector<EncodedTile> out;
  out.reserve(tiles_.size());
  for (Entry& entry : tiles_) out.push_back(std::move(entry.tile));
  tiles_.clear();
  bytes_ = 0;
  area_ = 0;
  return out;
}

bool PendingTiles::over_budget() const {
  constexpr std::size_t kMaxPendingBytes = 64u << 20;
  return tiles_.size() > 2 * newest_.size() + 64 || bytes_ > kMaxPendingBytes || area_ > area_budget();
}

}  // namespace engine
