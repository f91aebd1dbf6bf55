// The two message sets of a remote-control session. Each message fills one record: a tag byte,
// then the fields of its kind, little-endian, no padding. Strings are a u32 byte length and UTF-8
// bytes; the encoders send a text that is not valid UTF-8 with U+FFFD for each ill-formed part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "engine/tile_codec.h"

namespace engine {

// Encoders keep at most this many characters (code points) of a text...
inline constexpr std::size_t kMaxTextChars = 256;
// ...except clipboard text, which is only bounded in bytes: cutting it to 256 characters would
// silently lose the user's clipboard. Decoders accept any length either way.
inline constexpr std::size_t kMaxClipboardBytes = 1024 * 1024;
// Limits a FrameUpdate (and a Welcome) must keep.
inline constexpr std::uint32_t kMaxFrameSide = 8192;
inline constexpr std::uint32_t kMaxFrameTiles = 100'000;

// Shared by both sets: new clipboard text of the sender's computer.
struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};

// --- Viewer to host ---

// The viewer's first record. A width or height of 0 means no size wish.
struct Hello {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool virtual_display = false;
  std::string name;
  bool operator==(const Hello&) const = default;
};
struct FrameAck {
  std::uint32_t frame_no = 0;
  bool operator==(const FrameAck&) const = default;
};
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
// Button 0 left, 1 right, 2 middle.
struct MouseButton {
  std::uint8_t button = 0;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};
struct Wheel {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  bool operator==(const Wheel&) const = default;
};
// A Windows virtual-key code going down or up.
struct Key {
  std::uint16_t virtual_key = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct RequestRefresh {
  bool operator==(const RequestRefresh&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
// 0 x 0 asks the host to return to its original display mode.
struct SetResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetResolution&) const = default;
};

// Wire tags 1 to 10, in this order.
using ViewerMessage = std::variant<Hello, FrameAck, MouseMove, MouseButton, Wheel, Key,
                                   RequestRefresh, Quit, ClipboardText, SetResolution>;

// --- Host to viewer ---

struct Welcome {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string host_name;
  std::string memo;
  bool operator==(const Welcome&) const = default;
};
struct FrameUpdate {
  std::uint32_t frame_no = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<EncodedTile> tiles;
  bool operator==(const FrameUpdate&) const = default;
};
struct Bye {
  std::string text;
  bool operator==(const Bye&) const = default;
};
// The host's Bye texts: the session ended as usual; hosting was switched off; the host's screen
// cannot be read (its user signed out, its display server ended), which may come back soon.
inline constexpr char kByeText[] = "연결을 끝냈습니다";
inline constexpr char kSharingOffByeText[] = "호스트가 공유를 껐습니다";
inline constexpr char kScreenGoneByeText[] = "호스트의 화면을 읽을 수 없습니다 (로그아웃했거나 화면이 꺼졌습니다)";
// Shape codes: 0 hidden, 1 arrow (also unknown shapes), 2 I-beam, 3 hand, 4 wait, 5 cross,
// 6 size W-E, 7 size N-S, 8 size NW-SE, 9 size NE-SW, 10 size all, 11 not allowed, 12 app starting.
struct Cursor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t shape = 1;
  bool operator==(const Cursor&) const = default;
};
struct Stats {
  std::uint32_t encode_us = 0;
  std::uint32_t rtt_us = 0;
  bool operator==(const Stats&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};

// Wire tags 1 to 7, in this order.
using HostMessage = std::variant<Welcome, FrameUpdate, Bye, Cursor, ClipboardText, Stats, Notice>;

// The length of the FrameUpdate that these tiles encode into.
std::size_t frame_update_size(std::span<const EncodedTile> tiles);
// Cuts one frame's tiles, in order, into runs whose FrameUpdate each encodes into at most
// max_bytes, each run as long as the bound allows. A tile too large for any run would go alone
// (none is: a tile is at most 64 rows of a frame). No tiles give one empty run.
std::vector<std::vector<EncodedTile>> split_frame_tiles(std::vector<EncodedTile> tiles, std::size_t max_bytes);
// How many of the first tiles the first of those runs takes (at least one when there are tiles).
std::size_t frame_tiles_that_fit(std::span<const EncodedTile> tiles, std::size_t max_bytes);
// The bytes encode_host_message gives for FrameUpdate{frame_no, width, height, tiles}, written
// into `out` (emptied first; its capacity is kept and reserved up front from the tile sizes).
void encode_frame_update_into(std::uint32_t frame_no, std::uint32_t width, std::uint32_t height,
                              std::span<const EncodedTile> tiles, std::vector<std::uint8_t>& out);

std::vector<std::uint8_t> encode_viewer_message(const ViewerMessage& message);
std::vector<std::uint8_t> encode_host_message(const HostMessage& message);
// Both refuse anything malformed with InvalidData "bad session message"; never a partial message.
core::Result<ViewerMessage> decode_viewer_message(std::span<const std::uint8_t> bytes);
core::Result<HostMessage> decode_host_message(std::span<const std::uint8_t> bytes);

}  // namespace engine
