#include "update/update_error.h"

#include "core/helpers.h"
#include "core/unicode.h"

namespace update {

std::string update_error_text(const UpdateError& error) { return core::level_label(error.code) + " " + error.message; }

UpdateOutcome classify_update_error(std::string_view server, UpdateError error) {
  if (error.code != kUnreachable) return Failed{std::move(error)};
  std::string_view host = core::trim_white_space(server);
  while (host.starts_with("http://")) host.remove_prefix(7);
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.ends_with('/')) host.remove_suffix(1);
  return ServerDown{std::string(host)};
}

bool retry_on_release_channel(std::string_view channel, const UpdateError& error) {
  if (channel == "release") return false;
  return error.code == kUnreadableJson || error.code == kServerStatus || error.code == kMissingData;
}

}  // namespace update
