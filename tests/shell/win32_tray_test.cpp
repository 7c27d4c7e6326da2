#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "shell/win32/win32_internal.h"

namespace ov::win32 {
namespace {

// The notifications of a version-4 icon, as the core's pointer events: one
// left click is one release (the select after the button-up), and the
// context-menu notification (mouse or menu key) relabels before the menu.
TEST(Win32Tray, NotificationsMapToThePointerEventsTheCoreKnows) {
  struct Case {
    UINT notification;
    std::optional<TrayIconEvent> event;
  };
  const Case cases[] = {
      {WM_LBUTTONDOWN, TrayIconEvent::left_press},
      {WM_LBUTTONUP, std::nullopt},
      {NIN_SELECT, TrayIconEvent::left_release},
      {NIN_KEYSELECT, TrayIconEvent::left_release},
      {WM_RBUTTONDOWN, TrayIconEvent::right_press},
      {WM_RBUTTONUP, std::nullopt},
      {WM_CONTEXTMENU, TrayIconEvent::right_release},
      {WM_MBUTTONUP, TrayIconEvent::middle_click},
      {WM_LBUTTONDBLCLK, TrayIconEvent::double_click},
      {WM_MOUSEMOVE, TrayIconEvent::pointer_move},
      {NIN_POPUPOPEN, TrayIconEvent::pointer_enter},
      {NIN_POPUPCLOSE, TrayIconEvent::pointer_leave},
      {NIN_BALLOONSHOW, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_icon_event(c.notification), c.event) << c.notification;
}

// After a DPI change the icon is loaded again at the notification area's size
// for the new scale (Wine itself stays at 96 DPI, so only the choice shows).
TEST(Win32Tray, TheIconSizeFollowsTheDpi) {
  const std::pair<UINT, int> cases[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}, {288, 48}};
  for (const auto& [dpi, side] : cases) EXPECT_EQ(tray_icon_side(dpi), side) << dpi;
}

}  // namespace
}  // namespace ov::win32
