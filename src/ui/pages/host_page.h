// The host tab's sections (inside the tab's scroll area).
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

// Sets `changed` when a control changed a setting that the next heartbeat carries.
void host_page(AppState& state, bool& changed, std::vector<UiAction>& actions);

}  // namespace ui::pages
