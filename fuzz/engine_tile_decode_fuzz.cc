// A tile as a hostile host may send it: decoded, then placed into a small frame. The first four
// bytes give the tile's rectangle; the rest is the JPEG data.
#include <cstdint>
#include <vector>

#include "engine/tile_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  constexpr std::uint32_t kFrame = 128;
  engine::EncodedTile tile;
  tile.x = data[0] % kFrame;
  tile.y = data[1] % kFrame;
  tile.w = data[2] % kFrame + 1;
  tile.h = data[3] % kFrame + 1;
  tile.jpeg.assign(data + 4, data + size);
  auto decoded = engine::decode_tile(tile);
  if (!decoded.ok()) return 0;
  std::vector<std::uint8_t> frame(kFrame * kFrame * 4);
  (void)engine::blit_tile(frame, kFrame, tile, *decoded);
  return 0;
}
