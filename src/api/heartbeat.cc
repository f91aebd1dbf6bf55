#include "api/heartbeat.h"

#include "core/helpers.h"
#include "platform/known_folders.h"
#include "platform/net.h"
#include "settings/log.h"
#include "settings/shares.h"

namespace api {

HeartbeatBody heartbeat_record(const settings::Config& config) {
  HeartbeatBody body;
  body.peer_id = config.peer_id;
  body.name = core::host_display_name(config.host_name, platform::computer_name().value_or(""));
  body.desc = config.host_desc;
  body.players = 0;
  body.max_players = config.max_guests;
  body.is_public = config.host_public;
  body.app_v = settings::build_label();
  body.os_v = "windows";
  body.platform = "windows";
  body.device_id = config.device_id;
  body.mode = "desktop";
  body.share_secret = config.share_secret;
  body.lan_ip = platform::local_ip_address();
  body.owner_key = config.host_enabled ? config.owner_key : std::string();
  body.engine_up = config.host_enabled;
  if (config.host_enabled) body.drive_shares = settings::collect_share_names(config);
  return body;
}

}  // namespace api
