// Where a new window goes so that the whole of it, frame and title bar included, lies in the
// monitor's work area (the screen less the taskbar): at 150 % a window of 740 points is 1110
// pixels high, more than a 1080-pixel screen, and its status line would lie under the taskbar.
#pragma once

namespace ui {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The frame's thickness on each side of the inner area, the title bar in `top`.
struct FrameEdges {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The inner rectangle, made smaller where the work area is smaller than the window with its frame,
// then moved the least that brings the frame inside the work area. A window that fits stays as it
// is; an empty work area (unknown) changes nothing.
PixelRect fit_in_work_area(PixelRect inner, FrameEdges frame, PixelRect work);

}  // namespace ui
