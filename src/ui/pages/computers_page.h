// The computers tab: title row with refresh and search, counts line, connect-by-ID card and the
// grid of computer tiles with their menus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/app_state.h"

namespace ui::pages {

void computers_tab(AppState& state, std::vector<UiAction>& actions);

// Tiles (236 wide, 16 apart) that fit in `available_width`; at least 1.
std::size_t tiles_per_row(float available_width);
// The counts line under the title.
std::string counts_line(const AppState& state);
// 1 in demo mode (the demo computers belong to user 1), else the account's user id.
std::uint32_t my_user_id(const AppState& state);
// The tile's owner line, its connect button's label and whether that button is enabled.
std::string owner_line(const api::Host& host, std::uint32_t my_id);
std::string connect_label(const api::Host& host);
bool connect_enabled(const api::Host& host);
// The tile's accent and screen-band colours (0xRRGGBB).
struct TileColours {
  std::uint32_t accent;
  std::uint32_t band;
};
TileColours tile_colours(const api::Host& host);

}  // namespace ui::pages
