// The strict JSON reader with its record tables, as the settings file and the server's replies
// reach it. The first byte chooses the record and how the text arrives: whole (bit 7 clear) or
// pulled from a stream in pieces of (second byte % 16 + 1) bytes, as an HTTP body is. Whatever
// reads must write again into a text that reads into the same record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/wire_types.h"
#include "core/json_record.h"
#include "settings/config.h"

namespace {

struct Input {
  std::string_view text;
  bool streamed = false;
  std::size_t piece = 1;
};

template <typename T>
core::Result<T> read(const Input& in) {
  if (!in.streamed) return core::json::parse<T>(in.text);
  std::string_view left = in.text;
  core::json::Reader reader([&left, piece = in.piece](char* buf, std::size_t n) {
    const std::size_t k = std::min({n, piece, left.size()});
    std::copy_n(left.data(), k, buf);
    left.remove_prefix(k);
    return k;
  });
  return core::json::parse<T>(reader);
}

template <typename T>
void reply(const Input& in) {
  auto value = read<T>(in);
  if (!value.ok()) return;
  const std::string text = core::json::to_json(*value);
  auto again = core::json::parse<T>(text);
  if (!again.ok() || core::json::to_json(*again) != text) std::abort();
}

void config(const Input& in) {
  auto value = settings::read_config_json(in.text);
  if (!value.ok()) return;
  auto text = settings::config_to_json(*value);
  if (!text.ok()) return;
  auto again = settings::read_config_json(*text);
  if (!again.ok() || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Input in;
  in.streamed = (data[0] & 0x80) != 0;
  in.piece = data[1] % 16 + 1;
  in.text = std::string_view(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] & 0x7F) {
    case 0: config(in); break;
    case 1: reply<api::AuthResponse>(in); break;
    case 2: reply<api::HostsResponse>(in); break;
    case 3: reply<api::MeResponse>(in); break;
    case 4: reply<api::RelayPollResponse>(in); break;
    case 5: reply<api::ErrorResponse>(in); break;
    case 6: reply<api::AppData>(in); break;
    case 7: reply<api::MachineResponse>(in); break;
    case 8: reply<api::HeartbeatReply>(in); break;
    case 9: reply<api::CctvReply>(in); break;
    default: break;
  }
  return 0;
}
