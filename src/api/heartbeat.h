// The heartbeat a hosting computer sends, built from its settings.
#pragma once

#include "api/wire_types.h"
#include "settings/config.h"

namespace api {

// The heartbeat as built from the settings; cannot fail. The node service and the main window
// change engine_up, screen and diag before sending; provisioning sends it as built. The access key
// and the shared folders are announced only while hosting is on.
HeartbeatBody heartbeat_record(const settings::Config& config);

}  // namespace api
