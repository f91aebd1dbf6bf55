#include "engine/remote_screen.h"

#include <chrono>
#include <memory>
#include <type_traits>

#include "core/thread_object.h"

namespace engine {
namespace {

// Sizes come from the peer: computed in 64 bits so that no product wraps.
void resize_cleared(RemoteScreen& screen, std::uint32_t width, std::uint32_t height) {
  screen.width = width;
  screen.height = height;
  const std::size_t size = static_cast<std::size_t>(std::uint64_t{width} * height * 4);
  // A smaller screen gives back what a larger one took.
  if (size < screen.pixels.capacity() / 2) std::vector<std::uint8_t>().swap(screen.pixels);
  screen.pixels.assign(size, 0);
}

void apply_frame(RemoteScreen& screen, const FrameUpdate& frame, const ReceivedHostMessage& received) {
  if (frame.width != screen.width || frame.height != screen.height) {
    resize_cleared(screen, frame.width, frame.height);
    screen.dirty.clear();
    screen.full_upload = true;
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < frame.tiles.size() && i < received.decoded_tiles.size(); ++i) {
    const EncodedTile& tile = frame.tiles[i];
    const std::size_t size = std::size_t{tile.w} * tile.h * 4;
    const std::size_t at = offset;
    offset += size;
    if (!received.decoded_tiles[i] || at + size > received.decoded_pixels.size()) continue;
    if (!blit_tile(screen.pixels, screen.width, tile, received.decoded_pixels.subspan(at, size)).ok()) continue;
    if (!screen.full_upload) screen.dirty.push_back({tile.x, tile.y, tile.w, tile.h});
  }
  if (screen.dirty.size() > kMaxDirtyRects) {
    screen.dirty.clear();
    screen.full_upload = true;
  }
  screen.frames += 1;
  screen.bytes += received.plaintext_size;
  screen.decode_ms = screen.decode_ms == 0 ? received.decode_ms
                                           : 0.8f * screen.decode_ms + 0.2f * received.decode_ms;
}

// The calling thread's decode buffer, at least `size` bytes. It only grows, and is never cleared:
// every byte a caller reads has been written by the decoder first.
struct DecodeBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
};
DecodeBuffer& decode_buffer() {
  return core::thread_object<DecodeBuffer>();
}

std::span<std::uint8_t> thread_decode_buffer(std::size_t size) {
  DecodeBuffer& buffer = decode_buffer();
  if (size > buffer.capacity) {
    buffer.data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    buffer.capacity = size;
  }
  return {buffer.data.get(), size};
}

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

void release_decode_buffer() { decode_buffer() = DecodeBuffer{}; }

std::size_t decode_buffer_capacity() { return decode_buffer().capacity; }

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

void apply_host_message(RemoteScreen& screen, const ReceivedHostMessage& received) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Welcome>) {
          resize_cleared(screen, m.width, m.height);
        } else if constexpr (std::is_same_v<T, FrameUpdate>) {
          apply_frame(screen, m, received);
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

}  // namespace engine
