// The CCTV tab: keys, the node picker, the grid with its controls row and tile menus, and the
// single view. Drawn inside the central panel while signed in.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

void cctv_tab(AppState& state, std::vector<UiAction>& actions);

}  // namespace ui::pages
