// The guide tab's page: a live checklist of this computer's state, first steps, what to check when
// a computer is missing from the list, a diagram of how the parts talk, and four short
// explanations. It only reads the values it is given. GUI thread only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "ui/app_state.h"

struct ImDrawList;

namespace ui::pages {

struct GuideInput {
  std::string server;  // the server address without trailing "/"
  bool account_view = false;
  bool host_enabled = false;
  bool engine_started = false;  // the host network runs in this window
};

void guide_page(AppState& state, const GuideInput& input);

// The diagram's geometry for a painted area with edges (left, top, right, bottom): six boxes, row 0
// left to right, then row 1. The gaps stay fixed; the boxes take the rest of the width.
struct Box {
  float x0, y0, x1, y1;
  bool operator==(const Box&) const = default;
};
inline constexpr float kDiagramMaxWidth = 860;
inline constexpr float kDiagramHeight = 250;
std::array<Box, 6> diagram_boxes(float left, float top, float right, float bottom);

// One arrow of the diagram: the line's end points, the two head strokes' far ends and the label's
// placement: centred 11 above the middle of a nearly horizontal arrow, else left-aligned and
// vertically centred 8 to the right of the middle.
struct Point {
  float x, y;
  bool operator==(const Point&) const = default;
};
struct ArrowShape {
  Point head_a, head_b;
  Point label_anchor;
  bool label_centred = false;  // centred on the anchor; else left-aligned and vertically centred
};
ArrowShape arrow_shape(Point from, Point to);
// Paints an arrow with its label (line and heads 2 wide, #9aa1b2, label at 11).
void draw_arrow(ImDrawList* painter, Point from, Point to, std::string_view label);

}  // namespace ui::pages
