// Connecting to a computer: a viewer process of this program is started for it.
#pragma once

#include <string>

#include "ui/app_state.h"

namespace ui {

void connect_to_host(AppState& state, const api::Host& host);
// Starts the viewer of a node; true when it was launched (the connecting line then shows).
bool connect_to_peer(AppState& state, const std::string& peer_id, const std::string& secret, const std::string& name);
RemoteTarget remote_target(const api::Host& host, Instant now);

// One line that sums up receive settings; `monitor` is the primary monitor's size (1920 x 1080
// when either side is 0 or less).
std::string display_settings_summary(const viewer::ReceiveSettings& settings, std::pair<int, int> monitor);

}  // namespace ui
