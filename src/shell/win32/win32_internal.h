// State shared by the parts of the Windows shell (window, page, tray). Included
// only by the shell's own sources.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/panel_bridge.h"
#include "shell/win32/win32_shell.h"

namespace ov {

namespace win32 {
struct PanelView;  // the WebView2 objects, known only to win32_webview.cpp

// The main window's timer that releases the page of the hidden window.
inline constexpr UINT_PTR kReleaseTimer = 1;

// Messages of the shell's own hidden window.
inline constexpr UINT kTaskMessage = WM_APP + 1;  // lParam: a heap std::function<void()>
inline constexpr UINT kExitMessage = WM_APP + 2;
inline constexpr UINT kTrayMessage = WM_APP + 3;  // the notification icon's callback

// The program's icon group in its resources (Explorer, taskbar, tray).
inline constexpr WORD kAppIconId = 32512;
}  // namespace win32

struct Win32Shell::Impl {
  DesktopShellHandlers handlers;
  HINSTANCE instance = nullptr;
  // A hidden top-level window that lives as long as the loop: posted tasks,
  // exit requests and the tray's callbacks arrive here even after the main
  // window is gone, and only top-level windows hear "TaskbarCreated".
  HWND events = nullptr;
  HWND window = nullptr;  // the main window; null once destroyed
  HICON logo = nullptr;   // 512 × 512, from the built-in pixels
  HICON small_icon = nullptr;
  HICON large_icon = nullptr;
  std::atomic<bool> loop_ended{false};
  std::atomic<int> exit_code{0};
  bool quitting = false;

  // Tray.
  HMENU menu = nullptr;
  std::vector<std::string> menu_ids;  // by command id - 1; empty for separators
  std::wstring tooltip;
  bool tray_built = false;
  bool tray_shown = false;  // the notification area holds the icon right now
  UINT taskbar_created = 0;
  HICON tray_icon = nullptr;  // loaded for tray_dpi
  UINT tray_dpi = 0;

  // A session end waits for the final stop; Windows is told why meanwhile
  // (asked once per session end; held when Windows took the reason).
  bool shutdown_hold_asked = false;
  bool shutdown_held = false;

  // Page; none while the web view failed, is released or is not created yet.
  std::shared_ptr<win32::PanelView> panel;
  // A page came up once: a later failure of the runtime leaves the program in
  // the tray instead of ending it, and showing the window tries again.
  bool panel_came_up = false;
  bool panel_lost = false;
  std::vector<std::chrono::steady_clock::time_point> page_reloads;  // within the budget's span
  // Hidden in the tray on the host view, the page is released after this
  // delay, and built again, resumed, when the window is shown.
  std::chrono::milliseconds release_after{0};
  panel::PageView page_view = panel::PageView::welcome;  // as the page last said
  bool panel_released = false;

  void end_loop();
};

namespace win32 {

// The page in WebView2. `check_webview_runtime` tells the user (message box and
// log) and fails when the loader or the runtime is missing; `create_panel`
// builds the view asynchronously and ends the program the same way when the
// runtime fails to start.
Status check_webview_runtime();
void create_panel(Win32Shell::Impl& impl, bool resumed = false);
void resize_panel(Win32Shell::Impl& impl);
void close_panel(Win32Shell::Impl& impl);
bool post_to_page(Win32Shell::Impl& impl, const std::string& json);
// The view follows the window: invisible while hidden, and the page takes the
// keyboard focus whenever the window is shown or activated.
void show_panel(Win32Shell::Impl& impl, bool visible);
void focus_panel(Win32Shell::Impl& impl);
// Gives up the page after the runtime failed again (logged, the window hidden
// to the tray); showing the window builds it anew.
void lose_panel(Win32Shell::Impl& impl, const std::string& why);
// A lost or released page is built again when the window is shown.
void restore_panel(Win32Shell::Impl& impl);
// The window went to the tray: the page is released after the delay, if the
// window is still hidden then and the page shows the host view.
void schedule_release(Win32Shell::Impl& impl);
void release_hidden_panel(Win32Shell::Impl& impl);

// The notification icon: its callback, its return after Explorer restarts,
// and its removal at exit.
void on_tray_message(Win32Shell::Impl& impl, WPARAM wparam, LPARAM lparam);
void add_tray_icon(Win32Shell::Impl& impl);
void remove_tray_icon(Win32Shell::Impl& impl);
// After a DPI change: the icon again at the size the notification area now
// draws, when that differs from the one it shows.
void refresh_tray_icon(Win32Shell::Impl& impl);

// The side in pixels of the notification area's icons at `dpi`.
int tray_icon_side(UINT dpi);

// Which pointer event of the core a notification of a NOTIFYICON_VERSION_4
// icon is (the low word of its lParam); none for those the core ignores.
std::optional<TrayIconEvent> tray_icon_event(UINT notification);

// Gives the window an outer size of `width` × `height`, fitted to its
// monitor's work area: centred there when `centre`, else kept where it is as
// far as it fits.
void place_window(HWND hwnd, int width, int height, bool centre);

// Runs `task` on the loop later; false when it cannot be queued.
bool post_to_loop(Win32Shell::Impl& impl, std::function<void()> task);

}  // namespace win32
}  // namespace ov
