// Where the main window goes on its monitor: the size it asks for fits in the
// monitor's work area (the screen less the taskbar), and a window shown for
// the first time sits in the middle of it. Free of any toolkit, in the
// system's own pixels.
#pragma once

#include <optional>

namespace ov {

struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The window's outer rectangle for an outer size of `width` × `height`:
// never larger than `work`, centred in it without `top_left`, else moved only
// as far as it takes to lie wholly inside it.
ScreenRect fit_window(int width, int height, const ScreenRect& work,
                      std::optional<ScreenPoint> top_left);

}  // namespace ov
