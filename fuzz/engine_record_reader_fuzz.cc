// Records as a peer may send them. The first byte chooses what the rest is:
// - even: raw bytes off the wire: length checks, then opening under a fixed key, until the bytes
//   run out or a record fails (a forged record never opens);
// - odd: plaintexts, each behind a little-endian u16 length, sealed here under that key in order,
//   so that every record opens and the message decoders behind the channel are reached: each
//   opened plaintext is decoded as a viewer message (the host's side) and as a host message with
//   its tiles, applied to a screen (the viewer's side).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "engine/remote_screen.h"
#include "engine/secure_channel.h"
#include "engine/session_messages.h"
#include "memory_stream.h"

namespace {

const engine::CipherKey kKey{1, 2, 3, 4, 5, 6, 7, 8};

std::vector<std::uint8_t> seal_all(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> wire;
  engine::CipherState send(kKey);
  while (size >= 2) {
    const std::size_t n = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const auto sealed = engine::seal_record(send, {data + 2, n});
    const auto length = static_cast<std::uint32_t>(sealed.size());
    for (int shift : {24, 16, 8, 0}) wire.push_back(static_cast<std::uint8_t>(length >> shift));
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    data += 2 + n;
    size -= 2 + n;
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sealed_here = (data[0] & 1) != 0;
  std::vector<std::uint8_t> wire = sealed_here ? seal_all(data + 1, size - 1)
                                               : std::vector<std::uint8_t>(data + 1, data + size);
  MemoryStream stream(wire);
  engine::CipherState receive(kKey);
  core::FakeClock clock;
  engine::RemoteScreen screen;
  for (;;) {
    auto plaintext = engine::read_record(receive, stream);
    if (!plaintext.ok()) return 0;
    (void)engine::decode_viewer_message(*plaintext);
    auto received = engine::receive_host_message(*plaintext, clock);
    if (received.ok()) engine::apply_host_message(screen, *received);
  }
}
