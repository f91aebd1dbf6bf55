// The central panel's page: the page of the current tab with its heading, and the save that
// follows a page whose controls changed the settings.
#pragma once

#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

// Draws the current tab's page inside the central panel (its margins applied).
void central_page(AppState& state, std::vector<UiAction>& actions);

// A page heading: the title at 28 strong, the subtitle in #9aa1b2 when given, then 12 points.
void page_heading(std::string_view title, std::string_view subtitle = {});

// Saves the settings that a page changed in place since `before`: only the keys whose values
// differ are written over config.json (under the settings lock), so that changes other processes
// made to other keys stay. The result tells whether the file was written.
core::Status save_page_changes(AppState& state, const settings::Config& before);
// The save after a page that reported a change: nothing is written in demo mode; a failed save
// shows "설정을 저장하지 못했습니다: {}" as an error (the window keeps the changed settings either way).
void save_changed_page(AppState& state, const settings::Config& before);

}  // namespace ui::pages
