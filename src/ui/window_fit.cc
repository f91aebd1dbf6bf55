#include "ui/window_fit.h"

#include <algorithm>

namespace ui {

PixelRect fit_in_work_area(PixelRect inner, FrameEdges frame, PixelRect work) {
  if (work.width <= 0 || work.height <= 0) return inner;
  // One axis: the inner start and length, the frame before and after it, the work area's span.
  const auto fit = [](int& start, int& length, int before, int after, int work_start, int work_length) {
    length = std::max(1, std::min(length, work_length - before - after));
    const int outer = length + before + after;
    const int outer_start = std::clamp(start - before, work_start, std::max(work_start, work_start + work_length - outer));
    start = outer_start + before;
  };
  fit(inner.x, inner.width, frame.left, frame.right, work.x, work.width);
  fit(inner.y, inner.height, frame.top, frame.bottom, work.y, work.height);
  return inner;
}

}  // namespace ui
