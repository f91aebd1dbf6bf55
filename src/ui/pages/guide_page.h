// The guide tab's cards and diagram (inside the tab's scroll area).
#pragma once

#include <string>

#include "ui/app_state.h"

namespace ui::pages {

struct GuideInput {
  std::string server;  // the server address without trailing "/"
  bool account_view = false;
  bool host_enabled = false;
  bool engine_started = false;
};

void guide_page(AppState& state, const GuideInput& input);

}  // namespace ui::pages
