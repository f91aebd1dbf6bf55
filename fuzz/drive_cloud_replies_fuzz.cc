// The replies of the cloud services as the storages read them: any text that reads as JSON writes
// back compactly to a text that reads as the same value, and the readers of file resources, token
// answers and error bodies take whatever shape it has.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_node.h"
#include "drive/google_drive_storage.h"
#include "drive/oauth_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = core::json::parse_node(text);
  if (!node) return 0;
  const std::string compact = node->compact();
  auto again = core::json::parse_node(compact);
  if (!again || !(*again == *node) || again->compact() != compact) std::abort();

  if (const core::json::Node* files = node->get("files"); files && files->as_array()) {
    for (const core::json::Node& item : *files->as_array()) {
      if (!drive::usable_google_item(item)) continue;
      const drive::StorageEntry entry = drive::parse_google_item(item);
      if (entry.is_dir && entry.size != 0) std::abort();
    }
  }
  const core::Error refused = drive::oauth_token_error(*node, 400);
  if (refused.message.empty()) std::abort();
  return 0;
}
