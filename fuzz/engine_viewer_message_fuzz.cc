// What a host decodes from a viewer. Whatever decodes must encode again into bytes that decode.
#include <cstdint>
#include <cstdlib>

#include "engine/session_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = engine::decode_viewer_message({data, size});
  if (!message.ok()) return 0;
  if (!engine::decode_viewer_message(engine::encode_viewer_message(*message)).ok()) std::abort();
  return 0;
}
