// What a viewer does with a host's record: decode it, decode its tiles, apply it to the screen.
// The input is a run of messages, each behind a little-endian u16 length, applied to one screen.
#include <cstdint>

#include "core/clock.h"
#include "engine/remote_screen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::FakeClock clock;
  engine::RemoteScreen screen;
  while (size >= 2) {
    const std::size_t n = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    auto received = engine::receive_host_message({data + 2, n}, clock);
    if (received.ok()) engine::apply_host_message(screen, *received);
    data += 2 + n;
    size -= 2 + n;
  }
  return 0;
}
