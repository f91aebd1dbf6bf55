// The host tab's page: hosting, unattended access, this computer's description, the share link and
// the removal of this computer from the list. It edits the hosting keys of the settings in place,
// raises CreateShareLink, StopShareLink and RemoveHost, and starts the elevated install or
// uninstall of unattended access. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

// Draws the five sections. `changed` is set when the user changed a control of "호스팅" or "이 컴퓨터"
// in this frame; the central page then makes the heartbeat due and saves.
void host_page(AppState& state, bool& changed, std::vector<UiAction>& actions);

// Takes the outcome of the elevated run out of its slot, if one is there: the switch leaves its
// busy state and the message shows the outcome. True when there was one.
bool take_install_outcome(AppState& state);

// The line shown while the elevated run is pending.
std::string node_switch_busy_line(bool switching_on);

}  // namespace ui::pages
