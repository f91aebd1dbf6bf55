#include "engine/session_messages.h"

#include <string_view>
#include <type_traits>

#include "core/unicode.h"

namespace engine {
namespace {

class Writer {
 public:
  explicit Writer(std::uint8_t tag) : out_(own_) { out_.push_back(tag); }
  // Writes into `out`, which is emptied first and keeps its capacity.
  Writer(std::uint8_t tag, std::vector<std::uint8_t>& out) : out_(out) {
    out_.clear();
    out_.push_back(tag);
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Texts other than clipboard text keep their first kMaxTextChars characters.
  void text(std::string_view s) {
    valid_text(s, [](std::string_view v) { return core::cut_chars(v, kMaxTextChars); });
  }
  void clipboard_text(std::string_view s) {
    valid_text(s, [](std::string_view v) { return core::cut_bytes(v, kMaxClipboardBytes); });
  }
  void reserve(std::size_t total) { out_.reserve(total); }
  std::vector<std::uint8_t> take() { return std::move(own_); }

 private:
  // A text that is not valid UTF-8 (a name or clipboard from the system) first has each ill-formed
  // part replaced with U+FFFD: the peer refuses a whole message for one bad string, and the cuts
  // can only find character boundaries in valid text.
  template <typename Cut>
  void valid_text(std::string_view s, Cut cut) {
    if (core::is_valid_utf8(s)) return raw_text(cut(s));
    const std::string valid = core::lossy_utf8(s);
    raw_text(cut(valid));
  }
  void raw_text(std::string_view s) { bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  void le(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>& out_;
};

// Reads fields front to back; the first read past the end, or a string that is not UTF-8, makes
// the whole message bad. Bytes after the last field are never looked at.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
  bool flag() { return le(1) != 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return le(4); }
  std::int32_t i32() { return static_cast<std::int32_t>(le(4)); }
  std::vector<std::uint8_t> bytes() {
    const std::span<const std::uint8_t> s = field();
    return {s.begin(), s.end()};
  }
  std::string text() {
    const std::span<const std::uint8_t> s = field();
    std::string t(reinterpret_cast<const char*>(s.data()), s.size());
    if (!core::is_valid_utf8(t)) ok_ = false;
    return t;
  }

 private:
  bool have(std::size_t n) {
    if (!ok_ || b_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::uint32_t le(std::size_t n) {
    if (!have(n)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{b_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> field() {
    const std::uint32_t n = u32();
    if (!have(n)) return {};
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 1;  // after the tag
  bool ok_ = true;
};

core::Error bad_message() { return core::invalid_data("bad session message"); }

template <typename Variant>
std::uint8_t tag_of(const Variant& v) {
  return static_cast<std::uint8_t>(v.index() + 1);
}

core::Result<FrameUpdate> read_frame_update(Reader& r) {
  FrameUpdate f;
  f.frame_no = r.u32();
  f.width = r.u32();
  f.height = r.u32();
  const std::uint32_t count = r.u32();
  if (!r.ok() || f.width < 1 || f.width > kMaxFrameSide || f.height < 1 ||
      f.height > kMaxFrameSide || count > kMaxFrameTiles)
    return bad_message();
  f.tiles.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EncodedTile t;
    t.x = r.u32();
    t.y = r.u32();
    t.w = r.u32();
    t.h = r.u32();
    t.jpeg = r.bytes();
    if (!r.ok() || t.w < 1 || t.h < 1 || std::uint64_t{t.x} + t.w > f.width ||
        std::uint64_t{t.y} + t.h > f.height)
      return bad_message();
    f.tiles.push_back(std::move(t));
  }
  return f;
}

// A FrameUpdate's tag, frame number, width, height and count; each tile's x, y, w, h and length.
constexpr std::size_t kFrameUpdateHeader = 1 + 4 * 4;
constexpr std::size_t kTileHeader = 4 * 4 + 4;

void write_frame_update(Writer& w, std::uint32_t frame_no, std::uint32_t width, std::uint32_t height,
                        std::span<const EncodedTile> tiles) {
  w.reserve(frame_update_size(tiles));
  w.u32(frame_no);
  w.u32(width);
  w.u32(height);
  w.u32(static_cast<std::uint32_t>(tiles.size()));
  for (const EncodedTile& t : tiles) {
    w.u32(t.x);
    w.u32(t.y);
    w.u32(t.w);
    w.u32(t.h);
    w.bytes(t.jpeg);
  }
}

}  // namespace

std::size_t frame_update_size(std::span<const EncodedTile> tiles) {
  std::size_t size = kFrameUpdateHeader;
  for (const EncodedTile& t : tiles) size += kTileHeader + t.jpeg.size();
  return size;
}

std::size_t frame_tiles_that_fit(std::span<const EncodedTile> tiles, std::size_t max_bytes) {
  std::size_t size = kFrameUpdateHeader;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::size_t tile = kTileHeader + tiles[i].jpeg.size();
    if (i > 0 && size + tile > max_bytes) return i;
    size += tile;
  }
  return tiles.size();
}

std::vector<std::vector<EncodedTile>> split_frame_tiles(std::vector<EncodedTile> tiles, std::size_t max_bytes) {
  std::vector<std::vector<EncodedTile>> runs;
  std::span<EncodedTile> left(tiles);
  do {
    const std::size_t n = frame_tiles_that_fit(left, max_bytes);
    runs.emplace_back(std::make_move_iterator(left.begin()), std::make_move_iterator(left.begin() + static_cast<std::ptrdiff_t>(n)));
    left = left.subspan(n);
  } while (!left.empty());
  return runs;
}

void encode_frame_update_into(std::uint32_t frame_no, std::uint32_t width, std::uint32_t height,
                              std::span<const EncodedTile> tiles, std::vector<std::uint8_t>& out) {
  Writer w(tag_of(HostMessage(std::in_place_type<FrameUpdate>)), out);
  write_frame_update(w, frame_no, width, height, tiles);
}

std::vector<std::uint8_t> encode_viewer_message(const ViewerMessage& message) {
  Writer w(tag_of(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.u32(m.width);
          w.u32(m.height);
          w.flag(m.virtual_display);
          w.text(m.name);
        } else if constexpr (std::is_same_v<T, FrameAck>) {
          w.u32(m.frame_no);
        } else if constexpr (std::is_same_v<T, MouseMove>) {
          w.i32(m.x);
          w.i32(m.y);
        } else if constexpr (std::is_same_v<T, MouseButton>) {
          w.u8(m.button);
          w.flag(m.down);
        } else if constexpr (std::is_same_v<T, Wheel>) {
          w.i32(m.horizontal);
          w.i32(m.vertical);
        } else if constexpr (std::is_same_v<T, Key>) {
          w.u16(m.virtual_key);
          w.flag(m.down);
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          w.clipboard_text(m.text);
        } else if constexpr (std::is_same_v<T, SetResolution>) {
          w.u32(m.width);
          w.u32(m.height);
        }
      },
      message);
  return w.take();
}

std::vector<std::uint8_t> encode_host_message(const HostMessage& message) {
  Writer w(tag_of(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Welcome>) {
          w.u32(m.width);
          w.u32(m.height);
          w.text(m.host_name);
          w.text(m.memo);
        } else if constexpr (std::is_same_v<T, FrameUpdate>) {
          write_frame_update(w, m.frame_no, m.width, m.height, m.tiles);
        } else if constexpr (std::is_same_v<T, Bye> || std::is_same_v<T, Notice>) {
          w.text(m.text);
        } else if constexpr (std::is_same_v<T, Cursor>) {
          w.i32(m.x);
          w.i32(m.y);
          w.u8(m.shape);
        } else if constexpr (std::is_same_v<T, ClipboardText>) {
          w.clipboard_text(m.text);
        } else if constexpr (std::is_same_v<T, Stats>) {
          w.u32(m.encode_us);
          w.u32(m.rtt_us);
        }
      },
      message);
  return w.take();
}

core::Result<ViewerMessage> decode_viewer_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return bad_message();
  Reader r(bytes);
  auto done = [&](auto m) -> core::Result<ViewerMessage> {
    if (!r.ok()) return bad_message();
    return ViewerMessage(std::move(m));
  };
  switch (bytes[0]) {
    case 1: {
      Hello m;
      m.width = r.u32();
      m.height = r.u32();
      m.virtual_display = r.flag();
      m.name = r.text();
      return done(std::move(m));
    }
    case 2: return done(FrameAck{r.u32()});
    case 3: {
      MouseMove m;
      m.x = r.i32();
      m.y = r.i32();
      return done(m);
    }
    case 4: {
      MouseButton m;
      m.button = r.u8();
      m.down = r.flag();
      return done(m);
    }
    case 5: {
      Wheel m;
      m.horizontal = r.i32();
      m.vertical = r.i32();
      return done(m);
    }
    case 6: {
      Key m;
      m.virtual_key = r.u16();
      m.down = r.flag();
      return done(m);
    }
    case 7: return done(RequestRefresh{});
    case 8: return done(Quit{});
    case 9: return done(ClipboardText{r.text()});
    case 10: {
      SetResolution m;
      m.width = r.u32();
      m.height = r.u32();
      return done(m);
    }
    default: return bad_message();
  }
}

core::Result<HostMessage> decode_host_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return bad_message();
  Reader r(bytes);
  auto done = [&](auto m) -> core::Result<HostMessage> {
    if (!r.ok()) return bad_message();
    return HostMessage(std::move(m));
  };
  switch (bytes[0]) {
    case 1: {
      Welcome m;
      m.width = r.u32();
      m.height = r.u32();
      // A viewer allocates the frame buffer from these: refuse sizes no FrameUpdate may have.
      if (r.ok() && (m.width > kMaxFrameSide || m.height > kMaxFrameSide)) return bad_message();
      m.host_name = r.text();
      m.memo = r.text();
      return done(std::move(m));
    }
    case 2: {
      auto f = read_frame_update(r);
      QM_TRY(f);
      return HostMessage(std::move(f).value());
    }
    case 3: return done(Bye{r.text()});
    case 4: {
      Cursor m;
      m.x = r.i32();
      m.y = r.i32();
      // Without the shape byte the pointer is taken to be the arrow.
      m.shape = bytes.size() >= 10 ? r.u8() : 1;
      return done(m);
    }
    case 5: return done(ClipboardText{r.text()});
    case 6: {
      Stats m;
      m.encode_us = r.u32();
      m.rtt_us = r.u32();
      return done(m);
    }
    case 7: return done(Notice{r.text()});
    default: return bad_message();
  }
}

}  // namespace engine
