/*
 * Checks fit_window against a table of window sizes, work areas and optional saved corners, with
 * expected edges worked out as left, top, right and bottom. A window larger than the work area
 * shrinks to it, and a saved corner moves only as far as needed to bring the window inside.
 */
#include <gtest/gtest.h>

#include "shell/window_fit.h"

namespace ov {
namespace {

TEST(WindowFit, TheWindowFitsTheWorkAreaAndIsCentredOnFirstShow) {
  struct Case {
    const char* what;
    int width, height;
    ScreenRect work;
    // Empty centres the window: with width 536 in 1920, left is (1920 - 536) / 2 = 692 and right
    // is 692 + 536 = 1228. A given corner is kept unless the window would stick out: 900 + 804
    // passes 1366, so left becomes 1366 - 804 = 562.
    std::optional<ScreenPoint> at;
    ScreenRect expected;
  };
  // 520 × 720 inside a frame: 536 × 759 at 100 %, 804 × 1139 at 150 %.
  const Case cases[] = {
      {"1366×768 at 100 %, taskbar 40", 536, 759, {0, 0, 1366, 728}, {}, {415, 0, 951, 728}},
      {"1920×1080 at 150 %, taskbar 48", 804, 1139, {0, 0, 1920, 1032}, {}, {558, 0, 1362, 1032}},
      {"room to spare", 536, 759, {0, 0, 1920, 1040}, {}, {692, 140, 1228, 899}},
      {"taskbar on the left", 536, 759, {62, 0, 1366, 768}, {}, {446, 4, 982, 763}},
      {"second monitor", 536, 759, {1920, 0, 3840, 1040}, {}, {2612, 140, 3148, 899}},
      {"a place kept", 536, 759, {0, 0, 1920, 1040}, ScreenPoint{100, 50}, {100, 50, 636, 809}},
      {"a place past the bottom",
       536,
       759,
       {0, 0, 1366, 728},
       ScreenPoint{800, 300},
       {800, 0, 1336, 728}},
      {"a place past the right",
       804,
       600,
       {0, 0, 1366, 728},
       ScreenPoint{900, 10},
       {562, 10, 1366, 610}},
      {"a place off to the left",
       536,
       500,
       {0, 0, 1366, 728},
       ScreenPoint{-300, -20},
       {0, 0, 536, 500}},
  };
  // The case text goes into the failure message, since one loop runs the whole table.
  for (const auto& c : cases)
    EXPECT_EQ(fit_window(c.width, c.height, c.work, c.at), c.expected) << c.what;
}

}  // namespace
}  // namespace ov
