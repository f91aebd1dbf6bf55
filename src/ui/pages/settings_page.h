// The settings tab's sections (inside the tab's scroll area).
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

// Sets `changed` when a control changed a setting.
void settings_page(AppState& state, bool& changed, std::vector<UiAction>& actions);

}  // namespace ui::pages
