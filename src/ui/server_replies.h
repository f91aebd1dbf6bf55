// What the server's replies and the update threads' outcomes change in the window.
#pragma once

#include "ui/app_state.h"

namespace ui {

// The program's own changelog number: only a changelog with this ver opens the what's-new window.
inline constexpr std::int32_t kChangelogVersion = 10;

void handle_api_reply(AppState& state, api::ApiReply reply);
void handle_update_outcome(AppState& state, UpdateOutcome outcome);

}  // namespace ui
