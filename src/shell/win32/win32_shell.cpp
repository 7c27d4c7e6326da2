#include "shell/win32/win32_shell.h"

#include <dwmapi.h>

#include <string_view>
#include <vector>

#include "embedded/window_icon.h"
#include "platform/env.h"
#include "platform/win32/wide_win32.h"
#include "shell/panel_release.h"
#include "shell/win32/panel_bridge.h"
#include "shell/win32/win32_internal.h"
#include "shell/window_fit.h"
#include "storage/log.h"

namespace ov {
namespace {

constexpr wchar_t kWindowClass[] = L"OrvikVaskHost";
constexpr wchar_t kEventsClass[] = L"OrvikVaskHostEvents";
constexpr wchar_t kWindowTitle[] = L"Orvik Vask Host";
constexpr int kWindowWidth = 520;  // logical pixels, the inside of the window
constexpr int kWindowHeight = 720;
constexpr int kLogoSide = 512;
constexpr WORD kAppIconId = 32512;  // the icon group of the resources
// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 on), newer than mingw's dwmapi.h.
constexpr DWORD kUseImmersiveDarkMode = 20;

constexpr std::string_view kShutdownReasonEn = "Orvik Vask is stopping the local engine…";
constexpr std::string_view kShutdownReasonJa = "Orvik Vask がローカルエンジンを停止しています…";

Status no_window() {
  return fail("the main window does not exist");
}

Win32Shell::Impl* impl_of(HWND hwnd) {
  return reinterpret_cast<Win32Shell::Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void run_task(LPARAM lparam) {
  std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
  (*task)();
}

LRESULT CALLBACK events_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32Shell::Impl* impl = impl_of(hwnd);
  if (impl == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == win32::kTaskMessage) {
    run_task(lparam);
    return 0;
  }
  if (message == win32::kExitMessage) {
    impl->end_loop();
    return 0;
  }
  if (message == win32::kTrayMessage) {
    win32::on_tray_message(*impl, wparam, lparam);
    return 0;
  }
  // Explorer restarted: its new notification area starts empty.
  if (message == impl->taskbar_created && impl->taskbar_created != 0) {
    if (impl->tray_built) win32::add_tray_icon(*impl);
    return 0;
  }
  if (message == WM_DPICHANGED) {
    win32::refresh_tray_icon(*impl);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// The session is ending: until the final stop is done, Windows shows why the
// program still runs (the reason belongs to the window's own thread).
void hold_session_end(Win32Shell::Impl& impl) {
  if (impl.shutdown_hold_asked || impl.window == nullptr) return;
  impl.shutdown_hold_asked = true;
  const std::string_view reason =
      Win32Shell::system_prefers_japanese() ? kShutdownReasonJa : kShutdownReasonEn;
  impl.shutdown_held = ::ShutdownBlockReasonCreate(impl.window, win32::widen(reason).c_str());
  host_log(impl.shutdown_held
               ? "session ending — shutdown held while the studio server stops"
               : "session ending — shutdown could not be held (" + last_os_error_text() + ")");
}

void release_session_end(Win32Shell::Impl& impl) {
  impl.shutdown_hold_asked = false;
  if (!impl.shutdown_held) return;
  ::ShutdownBlockReasonDestroy(impl.window);
  impl.shutdown_held = false;
}

// The window really closed (after Quit, or a close let through): like the last
// window of any desktop program, that ends the program.
void on_destroyed(Win32Shell::Impl& impl) {
  win32::close_panel(impl);
  impl.window = nullptr;
  if (impl.quitting) return;
  if (impl.handlers.exit_requested) impl.handlers.exit_requested();
  impl.end_loop();
}

// The title bar follows the system's app mode (Settings → Personalisation →
// Colours); the page itself is always dark.
void follow_dark_mode(HWND hwnd) {
  DWORD light = 1;
  DWORD size = sizeof light;
  if (::RegGetValueW(
          HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
          L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    light = 1;
  const BOOL dark = light == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(hwnd, kUseImmersiveDarkMode, &dark, sizeof dark);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32Shell::Impl* impl = impl_of(hwnd);
  if (impl == nullptr) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_CLOSE:
      if (impl->handlers.close_requested && impl->handlers.close_requested()) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      on_destroyed(*impl);
      return 0;
    case WM_SIZE:
      win32::resize_panel(*impl);
      return 0;
    case WM_TIMER:
      if (wparam != win32::kReleaseTimer) return ::DefWindowProcW(hwnd, message, wparam, lparam);
      win32::release_hidden_panel(*impl);
      return 0;
    case WM_ACTIVATE: {
      // The page, not the bare window, takes the keys (and a screen reader's
      // attention) whenever the window comes forward.
      const LRESULT done = ::DefWindowProcW(hwnd, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE) win32::focus_panel(*impl);
      return done;
    }
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size on the new monitor.
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      // The primary monitor's scale may have changed with this one's.
      win32::refresh_tray_icon(*impl);
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (lparam != 0 &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet")
        follow_dark_mode(hwnd);
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    case WM_QUERYENDSESSION:
      hold_session_end(*impl);
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended once every window has answered; the session
      // watcher of the platform layer holds it until the exit handling is done.
      if (wparam) {
        hold_session_end(*impl);
        if (impl->handlers.exit_requested) impl->handlers.exit_requested();
        impl->end_loop();
      } else {
        release_session_end(*impl);  // the session goes on after all
      }
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// A 32-bit icon from the logo's straight-alpha RGBA pixels, top row first.
HICON load_logo() {
  auto pixels = embedded::window_icon::find("logo-512.rgba");
  if (!pixels || pixels->size() != std::size_t{kLogoSide} * kLogoSide * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = kLogoSide;
  header.bV5Height = -kLogoSide;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    out[i] = (*pixels)[i + 2];
    out[i + 1] = (*pixels)[i + 1];
    out[i + 2] = (*pixels)[i];
    out[i + 3] = (*pixels)[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(kLogoSide, kLogoSide, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(mask);
  ::DeleteObject(color);
  return icon;
}

HICON load_app_icon(HINSTANCE instance, int metric_x, int metric_y) {
  return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(win32::kAppIconId), IMAGE_ICON,
                                         ::GetSystemMetrics(metric_x), ::GetSystemMetrics(metric_y),
                                         LR_DEFAULTCOLOR));
}

Status register_classes(Win32Shell::Impl& impl) {
  WNDCLASSEXW events{};
  events.cbSize = sizeof events;
  events.lpfnWndProc = events_proc;
  events.hInstance = impl.instance;
  events.lpszClassName = kEventsClass;
  WNDCLASSEXW main{};
  main.cbSize = sizeof main;
  main.lpfnWndProc = window_proc;
  main.hInstance = impl.instance;
  main.hIcon = impl.large_icon;
  main.hIconSm = impl.small_icon;
  main.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // The page's own background, so a resize or a page still loading never flashes white.
  main.hbrBackground = ::CreateSolidBrush(RGB(0x06, 0x09, 0x10));
  main.lpszClassName = kWindowClass;
  // A shell built again in the same process (the tests do) finds its classes there.
  for (const WNDCLASSEXW* cls : {&events, &main}) {
    if (!::RegisterClassExW(cls) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return fail("register window class: " + last_os_error_text());
  }
  return {};
}

// The configured size is the inside of the window in logical pixels.
void size_for_dpi(HWND hwnd) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT r{0, 0, ::MulDiv(kWindowWidth, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         ::MulDiv(kWindowHeight, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  ::AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  win32::place_window(hwnd, r.right - r.left, r.bottom - r.top, true);
}

}  // namespace

void Win32Shell::Impl::end_loop() {
  quitting = true;
  ::PostQuitMessage(0);
}

namespace win32 {

void place_window(HWND hwnd, int width, int height, bool centre) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT now{};
  if (!::GetMonitorInfoW(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info) ||
      !::GetWindowRect(hwnd, &now)) {
    ::SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  const ScreenRect work{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
  const auto at = centre ? std::nullopt : std::optional(ScreenPoint{now.left, now.top});
  const ScreenRect r = fit_window(width, height, work, at);
  ::SetWindowPos(hwnd, nullptr, r.left, r.top, r.width(), r.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

bool post_to_loop(Win32Shell::Impl& impl, std::function<void()> task) {
  if (impl.events == nullptr || impl.loop_ended) return false;
  auto* boxed = new std::function<void()>(std::move(task));
  if (::PostMessageW(impl.events, kTaskMessage, 0, reinterpret_cast<LPARAM>(boxed))) return true;
  delete boxed;
  return false;
}

}  // namespace win32

Win32Shell::Win32Shell(std::optional<std::filesystem::path> resource_dir)
    : impl_(std::make_unique<Impl>()), resource_dir_(std::move(resource_dir)) {}

// The windows go with the shell, on the thread that made them: none of them
// may reach the shell's state once it is gone.
Win32Shell::~Win32Shell() {
  Impl& impl = *impl_;
  impl.quitting = true;
  win32::remove_tray_icon(impl);
  for (HWND hwnd : {impl.window, impl.events}) {
    if (hwnd != nullptr && ::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId())
      ::DestroyWindow(hwnd);
  }
  win32::close_panel(impl);
  if (impl.menu) ::DestroyMenu(impl.menu);
}

void Win32Shell::tell_user_before_start(std::string_view text) {
  ::MessageBoxW(nullptr, win32::widen(text).c_str(), L"Orvik Vask",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

bool Win32Shell::system_prefers_japanese() {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_JAPANESE;
}

void Win32Shell::set_handlers(DesktopShellHandlers handlers) {
  impl_->handlers = std::move(handlers);
}

Status Win32Shell::build() {
  Impl& impl = *impl_;
  impl.instance = ::GetModuleHandleW(nullptr);
  impl.large_icon = load_app_icon(impl.instance, SM_CXICON, SM_CYICON);
  impl.small_icon = load_app_icon(impl.instance, SM_CXSMICON, SM_CYSMICON);
  impl.logo = load_logo();
  if (!impl.small_icon || !impl.logo) return fail("missing default window icon");
  impl.release_after = panel::release_delay_from(env_var(panel::kReleaseDelayVariable));
  if (auto runtime = win32::check_webview_runtime(); !runtime) return runtime;
  if (auto classes = register_classes(impl); !classes) return classes;
  impl.events = ::CreateWindowExW(WS_EX_TOOLWINDOW, kEventsClass, L"", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, impl.instance, nullptr);
  if (impl.events == nullptr) return fail("create window: " + last_os_error_text());
  ::SetWindowLongPtrW(impl.events, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&impl));
  impl.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

  impl.window = ::CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr, nullptr,
                                  impl.instance, nullptr);
  if (impl.window == nullptr) return fail("create window: " + last_os_error_text());
  ::SetWindowLongPtrW(impl.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&impl));
  follow_dark_mode(impl.window);
  size_for_dpi(impl.window);
  win32::create_panel(impl);
  ::ShowWindow(impl.window, SW_SHOWNORMAL);
  ::UpdateWindow(impl.window);
  return {};
}

int Win32Shell::run_loop() {
  Impl& impl = *impl_;
  MSG msg;
  while (!impl.quitting && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  impl.loop_ended = true;
  // The final stop may take seconds: nothing on screen should look alive meanwhile.
  win32::remove_tray_icon(impl);
  if (impl.window) ::ShowWindow(impl.window, SW_HIDE);
  // The page's browser processes end now rather than with the host after the stop.
  win32::close_panel(impl);
  // Tasks posted but never run are dropped; their closures hold the app alive.
  while (::PeekMessageW(&msg, impl.events, win32::kTaskMessage, win32::kTaskMessage, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  return impl.exit_code;
}

void Win32Shell::run_exit_handling(const std::function<void()>& handling) {
  handling();
  release_session_end(*impl_);
}

bool Win32Shell::emit(std::string_view event, std::string_view payload_json) {
  auto message = win32::bridge_event(event, payload_json);
  if (!message) return false;
  return win32::post_to_loop(*impl_, [impl = impl_.get(), message = std::move(*message)] {
    (void)win32::post_to_page(*impl, message);
  });
}

bool Win32Shell::post(std::function<void()> task) {
  return win32::post_to_loop(*impl_, std::move(task));
}

std::optional<std::filesystem::path> Win32Shell::resource_dir() {
  return resource_dir_;
}

std::optional<std::filesystem::path> Win32Shell::resolve_resource(std::string_view name) {
  if (!resource_dir_) return std::nullopt;
  return *resource_dir_ / std::filesystem::path(name);
}

bool Win32Shell::has_main_window() {
  return impl_->window != nullptr;
}

Status Win32Shell::set_main_window_icon() {
  if (!impl_->window) return no_window();
  if (!impl_->logo) return fail("missing default window icon");
  ::SendMessageW(impl_->window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(impl_->logo));
  ::SendMessageW(impl_->window, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(impl_->small_icon));
  return {};
}

Status Win32Shell::unminimize_main_window() {
  if (!impl_->window) return no_window();
  if (::IsIconic(impl_->window)) ::ShowWindow(impl_->window, SW_RESTORE);
  return {};
}

Status Win32Shell::show_main_window() {
  if (!impl_->window) return no_window();
  ::ShowWindow(impl_->window, SW_SHOW);
  win32::restore_panel(*impl_);
  win32::show_panel(*impl_, true);
  return {};
}

Status Win32Shell::focus_main_window() {
  if (!impl_->window) return no_window();
  ::SetForegroundWindow(impl_->window);
  win32::focus_panel(*impl_);
  return {};
}

Status Win32Shell::hide_main_window() {
  if (!impl_->window) return no_window();
  ::ShowWindow(impl_->window, SW_HIDE);
  // Hidden, the page stops drawing and its timers slow down at once; it is
  // released after a while in the tray.
  win32::show_panel(*impl_, false);
  win32::schedule_release(*impl_);
  return {};
}

Status Win32Shell::minimize_main_window() {
  if (!impl_->window) return no_window();
  ::ShowWindow(impl_->window, SW_MINIMIZE);
  return {};
}

bool Win32Shell::tray_icon_visible() {
  return impl_->tray_shown;
}

Status Win32Shell::request_exit(int code) {
  // An exit already under way satisfies the request.
  if (impl_->loop_ended) return {};
  impl_->exit_code = code;
  if (!::PostMessageW(impl_->events, win32::kExitMessage, 0, 0))
    return fail("post exit request: " + last_os_error_text());
  return {};
}

}  // namespace ov
