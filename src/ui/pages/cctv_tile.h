// One computer's CCTV picture painted into a rectangle: the last snapshot or a status text, the
// control-mode veil, and the name and time overlay. It only paints; clicks belong to the caller.
#pragma once

#include "ui/app_state.h"
#include "ui/cctv.h"

struct ImDrawList;

namespace ui::pages {

// `big` is true in the single view (larger texts).
void draw_cctv_tile(AppState& state, ImDrawList* painter, const CctvRect& rect, const api::Host& host, bool big);

}  // namespace ui::pages
