// Carrying out the UiActions that a frame gathered.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui {

// Appends the queued actions after the frame's own and carries all out in order.
void run_actions(AppState& state, std::vector<UiAction> frame_actions);
void run_action(AppState& state, UiAction action);

// The text of a settings file that could not be written.
std::string save_failed_text(const core::Error& error);

}  // namespace ui
