// The notification-area icon (Shell_NotifyIconW, version 4 behaviour) and its
// menu, popped up with TrackPopupMenu on a right click or the menu key.
#include <windowsx.h>

#include <utility>

#include "platform/win32/wide_win32.h"
#include "shell/win32/win32_internal.h"

namespace ov {
namespace {

constexpr UINT kIconId = 1;
constexpr std::size_t kTooltipCapacity = std::size(NOTIFYICONDATAW{}.szTip);

class MenuTrayItem final : public TrayItem {
 public:
  MenuTrayItem(HMENU menu, UINT command) : menu_(menu), command_(command) {}
  Status set_text(std::string_view text) override {
    const std::wstring wide = win32::widen(text);
    if (!::ModifyMenuW(menu_, command_, MF_BYCOMMAND | MF_STRING, command_, wide.c_str()))
      return fail("set menu item text: " + last_os_error_text());
    return {};
  }

 private:
  HMENU menu_;
  UINT command_;
};

// The notification area sits on the primary monitor, where the hidden events
// window is too: its DPI is the one the icons are drawn at.
UINT tray_dpi(Win32Shell::Impl& impl) {
  const UINT dpi = impl.events ? ::GetDpiForWindow(impl.events) : 0;
  return dpi != 0 ? dpi : ::GetDpiForSystem();
}

// The icon loaded from the program's icon group at the side for `dpi`; the
// one loaded before stays until the notification area has the new one.
bool load_tray_icon(Win32Shell::Impl& impl, UINT dpi, HICON& previous) {
  const int side = win32::tray_icon_side(dpi);
  auto* icon = static_cast<HICON>(::LoadImageW(impl.instance, MAKEINTRESOURCEW(win32::kAppIconId),
                                               IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
  if (icon == nullptr) return false;
  previous = std::exchange(impl.tray_icon, icon);
  impl.tray_dpi = dpi;
  return true;
}

NOTIFYICONDATAW icon_data(Win32Shell::Impl& impl) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = impl.events;
  data.uID = kIconId;
  return data;
}

// The menu at the pointer (or, from the keyboard, at the icon). The window must
// be in front for the menu to close when the user clicks elsewhere, and the
// message after it lets a second right click open it again.
void show_menu(Win32Shell::Impl& impl, POINT at) {
  ::SetForegroundWindow(impl.events);
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const auto chosen =
      static_cast<UINT>(::TrackPopupMenuEx(impl.menu, flags, at.x, at.y, impl.events, nullptr));
  ::PostMessageW(impl.events, WM_NULL, 0, 0);
  if (chosen == 0 || chosen > impl.menu_ids.size()) return;
  const std::string& id = impl.menu_ids[chosen - 1];
  if (!id.empty() && impl.handlers.tray_menu) impl.handlers.tray_menu(id);
}

}  // namespace

namespace win32 {

int tray_icon_side(UINT dpi) {
  const int side = ::GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  return side > 0 ? side : ::MulDiv(16, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

std::optional<TrayIconEvent> tray_icon_event(UINT notification) {
  switch (notification) {
    case WM_LBUTTONDOWN:
      return TrayIconEvent::left_press;
    // A click (or Enter on the focused icon) arrives as NIN_SELECT after the
    // button-up message; only the select counts as the release.
    case NIN_SELECT:
    case NIN_KEYSELECT:
      return TrayIconEvent::left_release;
    case WM_RBUTTONDOWN:
      return TrayIconEvent::right_press;
    case WM_CONTEXTMENU:
      return TrayIconEvent::right_release;
    case WM_MBUTTONUP:
      return TrayIconEvent::middle_click;
    case WM_LBUTTONDBLCLK:
      return TrayIconEvent::double_click;
    case NIN_POPUPOPEN:
      return TrayIconEvent::pointer_enter;
    case WM_MOUSEMOVE:
      return TrayIconEvent::pointer_move;
    case NIN_POPUPCLOSE:
      return TrayIconEvent::pointer_leave;
    default:
      return std::nullopt;
  }
}

void on_tray_message(Win32Shell::Impl& impl, WPARAM wparam, LPARAM lparam) {
  const UINT notification = LOWORD(lparam);
  if (auto event = tray_icon_event(notification); event && impl.handlers.tray_click)
    impl.handlers.tray_click(*event);
  // The context-menu notification also follows the menu key; the core has
  // relabelled the toggle (right release) before the menu opens.
  if (notification == WM_CONTEXTMENU && impl.menu) {
    show_menu(impl, POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
  }
}

void add_tray_icon(Win32Shell::Impl& impl) {
  // Explorer may come back after a DPI change it missed the message of.
  HICON previous = nullptr;
  if (const UINT dpi = tray_dpi(impl); dpi != impl.tray_dpi || !impl.tray_icon)
    (void)load_tray_icon(impl, dpi, previous);
  NOTIFYICONDATAW data = icon_data(impl);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = impl.tray_icon ? impl.tray_icon : impl.small_icon;
  impl.tooltip.copy(data.szTip, kTooltipCapacity - 1);
  // After Explorer restarts, an old entry may remain: replace it.
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  impl.tray_shown = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  data.uVersion = NOTIFYICON_VERSION_4;
  if (impl.tray_shown) ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  if (previous) ::DestroyIcon(previous);
}

void refresh_tray_icon(Win32Shell::Impl& impl) {
  if (!impl.tray_built) return;
  const UINT dpi = tray_dpi(impl);
  HICON previous = nullptr;
  if (dpi == impl.tray_dpi || !load_tray_icon(impl, dpi, previous)) return;
  if (impl.tray_shown) {
    NOTIFYICONDATAW data = icon_data(impl);
    data.uFlags = NIF_ICON;
    data.hIcon = impl.tray_icon;
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  if (previous) ::DestroyIcon(previous);
}

void remove_tray_icon(Win32Shell::Impl& impl) {
  if (!impl.tray_shown) return;
  NOTIFYICONDATAW data = icon_data(impl);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  impl.tray_shown = false;
}

}  // namespace win32

Result<std::shared_ptr<TrayItem>> Win32Shell::build_tray(const TraySpec& tray) {
  Impl& impl = *impl_;
  if (impl.tray_built) return fail("the tray is already built");
  if (!impl.small_icon) return fail("missing default window icon");
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return fail("create tray menu: " + last_os_error_text());
  std::shared_ptr<TrayItem> toggle;
  for (const auto& item : tray.menu) {
    impl.menu_ids.push_back(item.id);
    const auto command = static_cast<UINT>(impl.menu_ids.size());
    const BOOL added =
        item.id.empty() ? ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)
                        : ::AppendMenuW(menu, MF_STRING, command, win32::widen(item.text).c_str());
    if (!added) {
      ::DestroyMenu(menu);
      impl.menu_ids.clear();
      return fail("create tray menu: " + last_os_error_text());
    }
    if (!item.id.empty() && item.id == tray.toggle_item_id)
      toggle = std::make_shared<MenuTrayItem>(menu, command);
  }
  if (!toggle) {
    ::DestroyMenu(menu);
    impl.menu_ids.clear();
    return fail("tray menu has no item " + tray.toggle_item_id);
  }
  impl.menu = menu;
  impl.tooltip = win32::widen(tray.tooltip);
  impl.tray_built = true;
  // Without a notification area yet (Explorer still starting at log-on) the
  // icon comes with "TaskbarCreated"; meanwhile the close rule minimises.
  win32::add_tray_icon(impl);
  return toggle;
}

}  // namespace ov
