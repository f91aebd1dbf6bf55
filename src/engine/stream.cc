#include "engine/stream.h"

namespace engine {

core::Status read_exact(Stream& stream, std::span<std::uint8_t> dest) {
  while (!dest.empty()) {
    auto n = stream.read(dest);
    QM_TRY(n);
    if (*n == 0) return core::unexpected_eof("connection closed");
    dest = dest.subspan(*n);
  }
  return {};
}

}  // namespace engine
