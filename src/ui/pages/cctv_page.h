// The CCTV tab: its heading, counts line and pages.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

void cctv_tab(AppState& state, std::vector<UiAction>& actions);

}  // namespace ui::pages
