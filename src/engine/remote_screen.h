// The viewer's picture of the remote computer, kept up to date from the host's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "engine/flat_rows.h"
#include "engine/session_messages.h"
#include "engine/tile_codec.h"

namespace engine {

// More dirty rectangles than this after a frame and the whole frame is marked instead.
inline constexpr std::size_t kMaxDirtyRects = 64;

struct RemoteCursor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const RemoteCursor&) const = default;
};

// Tiles received but not decoded yet, in the order they came. A viewer that shows fewer pictures
// than the host sends decodes only what it shows: a tile whose every grid cell a later tile covers
// whole is dropped undecoded. At most one live tile per cell remains when tiles keep to the grid,
// as this program's hosts send them; tiles off the grid may pile up, which over_budget() reports.
class PendingTiles {
 public:
  // A picture of this size: nothing is pending.
  void reset(std::uint32_t width, std::uint32_t height);
  void add(EncodedTile&& tile);
  // The live tiles, oldest first; nothing is pending afterwards.
  std::vector<EncodedTile> take();
  bool empty() const { return tiles_.empty(); }
  std::size_t size() const { return tiles_.size(); }
  // More than twice a picture's worth of pixels, a picture's worth of cells, or 64 MB is waiting:
  // decode now, do not wait for a frame to be drawn (the decoding's memory grows with the pixels).
  bool over_budget() const;

 private:
  struct Entry {
    std::uint64_t seq = 0;
    EncodedTile tile;
  };
  bool live(const Entry& entry) const;
  void compact();
  std::uint64_t area_budget() const;

  std::uint32_t width_ = 0, height_ = 0, cols_ = 0, rows_ = 0;
  std::vector<std::uint64_t> newest_;  // per cell: the newest tile that covers all of it
  std::vector<Entry> tiles_;
  std::uint64_t next_seq_ = 1;
  std::size_t bytes_ = 0;
  std::uint64_t area_ = 0;  // the pending tiles' pixels, w x h summed
};

// Shared under one lock by the thread that receives the session and whoever draws it; the record
// itself has no lock. A new record is empty.
struct RemoteScreen {
  std::vector<std::uint8_t> pixels;  // width x height x 4 bytes, RGBA, rows top-down
  // The runs of one colour its writers left in `pixels`; written wherever they are, under the same rule.
  FlatRows flat;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Rectangles placed since the drawer last took them; unused while full_upload is set.
  std::vector<TileRect> dirty;
  // The whole picture must be redrawn. The drawer clears it (and takes `dirty`) when it uploads.
  bool full_upload = false;
  std::uint64_t frames = 0;  // FrameUpdates received
  std::uint64_t bytes = 0;   // plaintext bytes of those FrameUpdates
  std::optional<RemoteCursor> cursor;
  std::uint8_t cursor_shape = 0;
  std::optional<std::string> clipboard;
  std::optional<std::string> notice;
  float encode_ms = 0;
  float rtt_ms = 0;
  std::uint64_t stats_received = 0;  // Stats messages so far: a new one brings a new round trip
  float decode_ms = 0;  // smoothed time to decode one FrameUpdate's tiles (or one pending batch)
  // Tiles kept encoded until the picture is needed (receive_encoded_host_message), and the number
  // of the picture's size they belong to: a new size starts a new one.
  PendingTiles pending;
  std::uint64_t size_epoch = 0;
  // Decoding batches taken and not yet placed, and what batches placed since the oldest of them
  // wrote: a batch placed after a newer one goes only where no newer one wrote.
  struct PlacedPart {
    std::uint64_t batch = 0;
    TileRect rect;
  };
  std::uint64_t batches_taken = 0;
  std::vector<std::uint64_t> batches_out;
  std::vector<PlacedPart> placed_since;
};

// A host message with the work that is done before the screen's lock is taken.
struct ReceivedHostMessage {
  HostMessage message;
  std::size_t plaintext_size = 0;
  // FrameUpdate only: one entry per tile, false where it did not decode or was not decoded.
  std::vector<bool> decoded_tiles;
  float decode_ms = 0;  // FrameUpdate only: the time the decoding took
  // FrameUpdate only: the decoded tiles' pixels, packed in tile order as decode_tiles_packed
  // places them. A view of the receiving thread's decode buffer: valid until that thread's next
  // receive_host_message.
  std::span<const std::uint8_t> decoded_pixels{};
  // FrameUpdate only: its tiles were left encoded (receive_encoded_host_message); applying the
  // message puts them among the screen's pending tiles.
  bool encoded = false;
};

// How many of the frame's first tiles have a summed area (w x h) within the frame's width x height.
std::size_t tiles_within_frame_area(const FrameUpdate& frame);

// Decodes a record's plaintext and, for a FrameUpdate, its tiles: those within the frame's area
// (tiles_within_frame_area); later tiles count as failed. The pixels go into a buffer of the
// calling thread that is kept for its next calls, so a steady stream allocates no pixel memory.
// Call it without the lock, and apply the result on the same thread before receiving the next.
core::Result<ReceivedHostMessage> receive_host_message(std::span<const std::uint8_t> plaintext,
                                                       const core::Clock& clock);

// Like receive_host_message, but a FrameUpdate's tiles stay encoded: applying it adds them to the
// screen's pending tiles, and take_pending / decode_pending / place_pending turn them into pixels
// when the picture is wanted. The work on the receiving thread is then only the record's parsing.
core::Result<ReceivedHostMessage> receive_encoded_host_message(std::span<const std::uint8_t> plaintext);

// The pending tiles' decoding, in three steps so that the screen's lock is held only to take the
// tiles and to place their pixels, not while the decoder works.
struct PendingDecode {
  std::vector<EncodedTile> tiles;
  std::uint64_t size_epoch = 0;
  std::uint64_t batch = 0;  // the order it was taken in
  std::vector<bool> decoded;
  std::span<const std::uint8_t> pixels{};  // the decoding thread's decode buffer
  bool in_place = false;                   // decoded straight into the picture
  float decode_ms = 0;
};
// Pixels decoded for placing, kept from call to call: it only grows (until released), and is
// never cleared, since every byte a caller reads has been written by the decoder first.
class DecodeBuffer {
 public:
  // At least `size` bytes; what an earlier take() gave is gone.
  std::span<std::uint8_t> take(std::size_t size);
  void release();
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// Under the lock.
PendingDecode take_pending(RemoteScreen& screen);
// Without the lock, into `buffer` (the calling thread's without one), which must stay as it is
// until the tiles are placed.
void decode_pending(PendingDecode& work, const core::Clock& clock, DecodeBuffer& buffer);
void decode_pending(PendingDecode& work, const core::Clock& clock);
// decode_pending for the picture's one decoder, which keeps the picture to itself from take_pending
// to place_pending: no other batch is placed and nothing reads, writes or resizes the picture
// meanwhile, so the lock need not be held. A batch whose tiles do not overlap decodes straight into
// the picture (a tile that fails to decode leaves its pixels as they were), and place_pending then
// only marks its tiles; one whose tiles overlap decodes into `buffer` as decode_pending does.
// `placed`, when given, is called for each tile decoded straight into the picture as soon as its
// pixels are there, on the worker that placed it (see decode_tiles_in_place); a batch that goes
// through the buffer calls it for none.
void decode_pending_in_place(RemoteScreen& screen, PendingDecode& work, const core::Clock& clock,
                             DecodeBuffer& buffer, const std::function<void(const TileRect&)>& placed = {});
// Under the lock: the decoded tiles go into the picture and its dirty rectangles, unless the
// picture changed size since they were taken (they belong to the old one). Batches may be placed
// in any order: one taken earlier than a batch already placed leaves that batch's pixels alone.
void place_pending(RemoteScreen& screen, const PendingDecode& work);

// Frees the calling thread's decode buffer: a session's end, or a new screen that may be smaller.
void release_decode_buffer();
// Its size now (tests and benchmarks).
std::size_t decode_buffer_capacity();

// Applies a received message to the screen; the caller holds the screen's lock. A Welcome sets the
// size and clears the picture; a FrameUpdate of another size does the same and marks the whole
// frame; tiles that failed to decode or lie outside the frame are skipped. Bye changes nothing.
void apply_host_message(RemoteScreen& screen, const ReceivedHostMessage& received);
// The same, moving an encoded FrameUpdate's tiles into the pending ones instead of copying them.
void apply_host_message(RemoteScreen& screen, ReceivedHostMessage&& received);

}  // namespace engine
