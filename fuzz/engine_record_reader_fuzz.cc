// Records as a peer may send them: length checks, then opening under a fixed key, until the
// bytes run out or a record fails.
#include <cstdint>

#include "engine/secure_channel.h"
#include "memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryStream stream({data, size});
  engine::CipherState state(engine::CipherKey{1, 2, 3, 4, 5, 6, 7, 8});
  for (;;) {
    auto sealed = engine::read_sealed_record(stream);
    if (!sealed.ok()) return 0;
    if (!engine::open_record(state, *sealed).ok()) return 0;
  }
}
