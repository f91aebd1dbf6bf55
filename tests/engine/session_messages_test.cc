#include "engine/session_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

Bytes str(std::string_view s) { return cat({le32(static_cast<std::uint32_t>(s.size())), bytes_of(s)}); }

const core::Error kBad = core::invalid_data("bad session message");

template <typename Message>
struct GoldenCase {
  Message message;
  Bytes wire;
};

// Each message encodes to exactly its bytes, and the bytes decode back to it.
template <typename Message, typename Encode, typename Decode>
void expect_golden(const std::vector<GoldenCase<Message>>& cases, Encode encode, Decode decode) {
  for (const GoldenCase<Message>& c : cases) {
    SCOPED_TRACE(c.message.index());
    EXPECT_EQ(encode(c.message), c.wire);
    auto back = decode(c.wire);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(SessionMessages, ViewerMessagesEncodeToTheirGoldenBytes) {
  const std::vector<GoldenCase<ViewerMessage>> cases = {
      {Hello{1920, 1080, true, "민수"},
       cat({{1}, le32(1920), le32(1080), {1}, str("민수")})},
      {FrameAck{0x01020304}, {2, 4, 3, 2, 1}},
      {MouseMove{-1, 300}, cat({{3}, le32(0xFFFFFFFF), le32(300)})},
      {MouseButton{2, true}, {4, 2, 1}},
      {Wheel{-120, 240}, cat({{5}, le32(static_cast<std::uint32_t>(-120)), le32(240)})},
      {Key{0x5B, false}, {6, 0x5B, 0x00, 0}},
      {RequestRefresh{}, {7}},
      {Quit{}, {8}},
      {ClipboardText{"복사"}, cat({{9}, str("복사")})},
      {SetResolution{0, 0}, cat({{10}, le32(0), le32(0)})},
  };
  expect_golden(cases, encode_viewer_message, decode_viewer_message);
}

TEST(SessionMessages, HostMessagesEncodeToTheirGoldenBytes) {
  const std::vector<GoldenCase<HostMessage>> cases = {
      {Welcome{2560, 1440, "사무실", ""}, cat({{1}, le32(2560), le32(1440), str("사무실"), str("")})},
      {FrameUpdate{7, 100, 80, {EncodedTile{64, 0, 36, 64, {0xFF, 0xD8}}, EncodedTile{0, 64, 100, 16, {}}}},
       cat({{2}, le32(7), le32(100), le32(80), le32(2),
            le32(64), le32(0), le32(36), le32(64), le32(2), {0xFF, 0xD8},
            le32(0), le32(64), le32(100), le32(16), le32(0)})},
      {FrameUpdate{1, 1, 1, {}}, cat({{2}, le32(1), le32(1), le32(1), le32(0)})},
      {Bye{"연결을 끝냈습니다"}, cat({{3}, str("연결을 끝냈습니다")})},
      {Cursor{-5, 7, 3}, cat({{4}, le32(static_cast<std::uint32_t>(-5)), le32(7), {3}})},
      {ClipboardText{"x"}, cat({{5}, str("x")})},
      {Stats{16000, 42}, cat({{6}, le32(16000), le32(42)})},
      {Notice{"원격 컴퓨터의 원래 해상도"}, cat({{7}, str("원격 컴퓨터의 원래 해상도")})},
  };
  expect_golden(cases, encode_host_message, decode_host_message);
}

TEST(SessionMessages, ViewerDecoderEdgeCases) {
  struct Case {
    const char* what;
    Bytes wire;
    std::optional<ViewerMessage> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"tag 0", {0}, std::nullopt},
      {"tag 11", {11}, std::nullopt},
      {"refresh", {7}, RequestRefresh{}},
      {"quit with trailing bytes", {8, 1, 2}, Quit{}},
      {"hello of 9 bytes", cat({{1}, le32(1), le32(2)}), std::nullopt},
      {"hello without its name length", cat({{1}, le32(1), le32(2), {0}}), std::nullopt},
      {"hello without a size wish", cat({{1}, le32(0), le32(0), {0}, str("")}), Hello{0, 0, false, ""}},
      {"hello with bytes after the name", cat({{1}, le32(0), le32(0), {5}, str("a"), {9, 9}}),
       Hello{0, 0, true, "a"}},
      {"name longer than the message", cat({{1}, le32(0), le32(0), {0}, le32(5), bytes_of("abc")}),
       std::nullopt},
      {"name not UTF-8", cat({{1}, le32(0), le32(0), {0}, le32(2), {0xC3, 0x28}}), std::nullopt},
      {"surrogate in clipboard", cat({{9}, le32(3), {0xED, 0xA0, 0x80}}), std::nullopt},
      {"overlong in clipboard", cat({{9}, le32(2), {0xC0, 0x80}}), std::nullopt},
      {"button down byte 2", {4, 0, 2}, MouseButton{0, true}},
      {"button of 2 bytes", {4, 0}, std::nullopt},
      {"ack of 4 bytes", {2, 1, 0, 0}, std::nullopt},
      {"key of 3 bytes", {6, 1, 0}, std::nullopt},
      {"set resolution of 8 bytes", cat({{10}, le32(1), {0, 0, 0}}), std::nullopt},
      {"clipboard without length", {9, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_viewer_message(c.wire);
    if (c.expected) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), kBad);
    }
  }
}

Bytes frame_header(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
  return cat({{2}, le32(1), le32(width), le32(height), le32(count)});
}

Bytes tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  return cat({le32(x), le32(y), le32(w), le32(h), le32(1), {0xAA}});
}

TEST(SessionMessages, HostDecoderEdgeCases) {
  struct Case {
    const char* what;
    Bytes wire;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"tag 0", {0}, false},
      {"tag 8", {8}, false},
      {"frame of 16 bytes", cat({{2}, le32(1), le32(1), le32(1), {0, 0, 0}}), false},
      {"frame 8192 x 8192", frame_header(8192, 8192, 0), true},
      {"frame width 8193", frame_header(8193, 10, 1), false},
      {"frame height 0", frame_header(10, 0, 1), false},
      {"frame width 0", frame_header(0, 10, 0), false},
      // Refused from the header alone: the tiles are not even there.
      {"count 100,001", frame_header(10, 10, 100'001), false},
      {"count 100,000 but no tiles", frame_header(10, 10, 100'000), false},
      {"count larger than the tiles", cat({frame_header(128, 64, 2), tile(0, 0, 64, 64)}), false},
      {"tile at the right edge", cat({frame_header(100, 64, 1), tile(36, 0, 64, 64)}), true},
      {"tile one pixel beyond the right edge", cat({frame_header(100, 64, 2), tile(0, 0, 64, 64), tile(37, 0, 64, 64)}), false},
      {"tile one pixel beyond the bottom", cat({frame_header(64, 100, 1), tile(0, 64, 64, 37)}), false},
      {"tile x near 2^32", cat({frame_header(100, 64, 1), tile(0xFFFFFFF0, 0, 32, 64)}), false},
      {"tile y near 2^32", cat({frame_header(100, 64, 1), tile(0, 0xFFFFFFFF, 1, 1)}), false},
      {"tile width 0", cat({frame_header(100, 64, 1), tile(0, 0, 0, 64)}), false},
      {"tile height 0", cat({frame_header(100, 64, 1), tile(0, 0, 64, 0)}), false},
      {"tile jpeg cut short", cat({frame_header(100, 64, 1), le32(0), le32(0), le32(1), le32(1), le32(3), {1}}), false},
      {"cursor of 8 bytes", cat({{4}, le32(1), {0, 0, 0}}), false},
      {"stats of 8 bytes", cat({{6}, le32(1), {0, 0, 0}}), false},
      {"welcome of 8 bytes", cat({{1}, le32(1), {0, 0, 0}}), false},
      {"welcome with an unchecked zero size", cat({{1}, le32(0), le32(0), str("h"), str("")}), true},
      // A viewer allocates width x height x 4 bytes for a Welcome.
      {"welcome 8192 wide", cat({{1}, le32(8192), le32(8192), str("h"), str("")}), true},
      {"welcome 8193 wide", cat({{1}, le32(8193), le32(1), str("h"), str("")}), false},
      {"welcome 2^31 high", cat({{1}, le32(1), le32(0x80000000), str("h"), str("")}), false},
      {"welcome without memo", cat({{1}, le32(1), le32(1), str("h")}), false},
      {"bye not UTF-8", cat({{3}, le32(1), {0xFF}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_host_message(c.wire);
    EXPECT_EQ(got.ok(), c.accepted);
    if (!got.ok()) {
      EXPECT_EQ(got.error(), kBad);
    }
  }
}

TEST(SessionMessages, CursorShapeDefaultsToTheArrow) {
  const Bytes nine = cat({{4}, le32(10), le32(20)});
  EXPECT_EQ(std::get<Cursor>(decode_host_message(nine).value()), (Cursor{10, 20, 1}));
  const Bytes ten = cat({nine, {0}});
  EXPECT_EQ(std::get<Cursor>(decode_host_message(ten).value()), (Cursor{10, 20, 0}));
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

std::uint32_t string_length_at(const Bytes& wire, std::size_t pos) {
  return wire[pos] | (wire[pos + 1] << 8) | (wire[pos + 2] << 16) | (std::uint32_t{wire[pos + 3]} << 24);
}

TEST(SessionMessages, TextsAreCutToTheirCap) {
  // Names, notices and the like keep their first 256 characters, counted as code points.
  EXPECT_EQ(std::get<Bye>(decode_host_message(encode_host_message(Bye{repeat("a", 300)})).value()).text,
            repeat("a", 256));
  const Bytes korean = encode_host_message(Notice{repeat("가", 300)});
  EXPECT_EQ(string_length_at(korean, 1), 768u);
  const Bytes mixed = encode_viewer_message(Hello{0, 0, false, repeat("é", 255) + "😀😀"});
  EXPECT_EQ(string_length_at(mixed, 10), 255u * 2 + 4);

  // Clipboard text is bounded by 1 MiB, not by 256 characters, and cut on a character boundary.
  const std::string long_clip = repeat("가", 1000);
  EXPECT_EQ(std::get<ClipboardText>(
                decode_viewer_message(encode_viewer_message(ClipboardText{long_clip})).value()).text,
            long_clip);
  const std::string huge_clip = repeat("가", 400'000);  // 1.2 MB
  const Bytes cut = encode_host_message(ClipboardText{huge_clip});
  EXPECT_EQ(string_length_at(cut, 1), 1'048'575u);  // 349,525 characters of 3 bytes
  EXPECT_TRUE(decode_host_message(cut).ok());
}

// Encoding into a kept buffer gives the very bytes of encode_host_message, whatever the buffer
// held before.
TEST(SessionMessages, FrameUpdateIntoAKeptBuffer) {
  const std::vector<EncodedTile> big = {{0, 0, 64, 64, Bytes(900, 1)}, {64, 0, 8, 64, Bytes(300, 2)}};
  const std::vector<EncodedTile> small = {{8, 16, 2, 3, Bytes(5, 9)}};
  Bytes kept;
  for (const auto* tiles : {&big, &small, &big}) {
    encode_frame_update_into(7, 640, 480, *tiles, kept);
    EXPECT_EQ(kept, encode_host_message(FrameUpdate{7, 640, 480, *tiles}));
  }
}

// A frame whose FrameUpdate would exceed a bound is cut into runs of tiles, in order, each as long
// as the bound allows.
TEST(SessionMessages, FrameTilesAreSplitWithinABound) {
  auto tile = [](std::size_t jpeg_bytes) { return EncodedTile{0, 0, 1, 1, Bytes(jpeg_bytes, 7)}; };
  const std::vector<EncodedTile> three = {tile(100), tile(100), tile(100)};
  ASSERT_EQ(frame_update_size(three), encode_host_message(FrameUpdate{1, 8, 8, three}).size());
  ASSERT_EQ(frame_update_size(three), 17u + 3 * 120);
  struct Case {
    const char* name;
    std::vector<EncodedTile> tiles;
    std::size_t max_bytes;
    std::vector<std::size_t> runs;
  } cases[] = {
      {"all fit", three, 17 + 360, {3}},
      {"two, then one", three, 17 + 240, {2, 1}},
      {"one byte short of two", three, 17 + 239, {1, 1, 1}},
      {"a tile larger than the bound goes alone", {tile(10), tile(500), tile(10)}, 100, {1, 1, 1}},
      {"no tiles", {}, 100, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = split_frame_tiles(c.tiles, c.max_bytes);
    std::vector<std::size_t> sizes;
    std::vector<EncodedTile> joined;
    for (const auto& run : runs) {
      sizes.push_back(run.size());
      if (run.size() > 1) {
        EXPECT_LE(frame_update_size(run), c.max_bytes);
      }
      joined.insert(joined.end(), run.begin(), run.end());
    }
    EXPECT_EQ(sizes, c.runs);
    EXPECT_EQ(joined, c.tiles);
    EXPECT_EQ(frame_tiles_that_fit(c.tiles, c.max_bytes), c.runs.front());
  }
}

// Text from the system may be anything: what goes out is always valid UTF-8, cut between
// characters, so the peer never refuses the message for it.
TEST(SessionMessages, TextsThatAreNotUtf8GoOutRepaired) {
  const std::string replacement = "\uFFFD";
  auto clip = decode_host_message(encode_host_message(ClipboardText{"bad \xff\xfe"}));
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(std::get<ClipboardText>(*clip).text, "bad " + replacement + replacement);
  // A lead byte at the very end that promises three more bytes.
  auto bye = decode_host_message(encode_host_message(Bye{repeat("a", 255) + "\xF0"}));
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(std::get<Bye>(*bye).text, repeat("a", 255) + replacement);
  auto hello = decode_viewer_message(encode_viewer_message(Hello{0, 0, false, "\xC3"}));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(std::get<Hello>(*hello).name, replacement);
}

}  // namespace
}  // namespace engine
