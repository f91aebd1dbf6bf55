#include "settings/config.h"

#include "core/helpers.h"
#include "platform/known_folders.h"

namespace settings {

static_assert(std::tuple_size_v<decltype(core::json::Record<Config>::fields)> == 48);

Config config_defaults() {
  Config c;
  c.server_url = std::string(core::kDefaultServerUrl);
  c.peer_id = core::random_id(26);
  c.device_id = core::random_id(26);
  c.owner_key = core::random_id(32);
  c.host_name = platform::computer_name().value_or("내 컴퓨터");
  return c;
}

core::Result<std::string> config_to_json(const Config& config) {
  std::string text = core::json::to_json(config, true);
  // The writer never makes a file its own reader refuses (a text that is not UTF-8, say): such a
  // file would be replaced by defaults at the next save.
  if (auto back = read_config_json(text); !back) return back.error();
  return text;
}

core::Result<Config> read_config_json(std::string_view bytes, std::bitset<64>* present) {
  std::bitset<64> seen;
  auto c = core::json::parse_record(bytes, config_defaults(), seen);
  if (c && present) *present = seen;
  return c;
}

}  // namespace settings
