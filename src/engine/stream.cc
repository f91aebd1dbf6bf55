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

bool is_connection_drop(const core::Error& error) {
  return error.kind == core::ErrorKind::UnexpectedEof || error.kind == core::ErrorKind::ConnectionReset ||
         error.kind == core::ErrorKind::ConnectionAborted;
}

}  // namespace engine
