/*
 * Shrinks the requested size to the work area first, because the corner's allowed range depends on
 * the final size.
 */
#include "shell/window_fit.h"

#include <algorithm>

namespace ov {

ScreenRect fit_window(int width, int height, const ScreenRect& work,
                      std::optional<ScreenPoint> top_left) {
  // The inner max keeps the clamp bounds in order when the work area is empty.
  const int w = std::clamp(width, 1, std::max(1, work.width()));
  const int h = std::clamp(height, 1, std::max(1, work.height()));
  ScreenPoint at = top_left.value_or(
      ScreenPoint{work.left + (work.width() - w) / 2, work.top + (work.height() - h) / 2});
  at.x = std::clamp(at.x, work.left, std::max(work.left, work.right - w));
  at.y = std::clamp(at.y, work.top, std::max(work.top, work.bottom - h));
  return {at.x, at.y, at.x + w, at.y + h};
}

}  // namespace ov
