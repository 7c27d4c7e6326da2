// The panel page inside WebView2: the loader found beside the exe, the
// runtime checked before any window exists, the environment's data in the
// user data folder, and the page created asynchronously on the window thread.
#include <objbase.h>

#include <cstdio>

#include <WebView2.h>

#include "platform/env.h"
#include "platform/win32/wide_win32.h"
#include "shell/panel_release.h"
#include "shell/win32/com_handler.h"
#include "shell/win32/panel_bridge.h"
#include "shell/win32/win32_internal.h"
#include "shell/win32/win32_panel.h"
#include "storage/locations.h"
#include "storage/log.h"

namespace ov::win32 {
namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";
constexpr wchar_t kMessageTitle[] = L"Orvik Vask";
constexpr std::string_view kRuntimeMissingText =
    "Orvik Vask needs the Microsoft Edge WebView2 Runtime to show its window, and it is not "
    "installed on this PC.\n\nInstall the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (or let Windows Update install "
    "it), then start Orvik Vask again.";
constexpr std::string_view kLoaderMissingText =
    "Orvik Vask cannot show its window: WebView2Loader.dll is missing beside orvik-vask.exe.\n\n"
    "Reinstall Orvik Vask, then start it again.";
constexpr std::string_view kRuntimeFailedPrefix =
    "Orvik Vask cannot show its window: the Microsoft Edge WebView2 Runtime failed to start (";
constexpr std::string_view kRuntimeFailedSuffix =
    ").\n\nRepair or reinstall the WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/, then start Orvik Vask again.";
constexpr int kRuntimeFailedExitCode = 1;

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Set by check_webview_runtime, which must succeed before create_panel calls through it. It points
// into the loader DLL, so that module has to stay loaded.
CreateEnvironmentFn g_create_environment = nullptr;

// The one line of the log, and the message box the user must acknowledge.
void tell_user(std::string_view text) {
  std::string line(text);
  for (auto at = line.find("\n\n"); at != std::string::npos; at = line.find("\n\n"))
    line.replace(at, 2, " ");
  host_log("webview: " + line);
  ::MessageBoxW(nullptr, widen(text).c_str(), kMessageTitle,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

std::string hresult_text(HRESULT hr) {
  char text[32];
  // The unsigned cast prints a negative HRESULT as its eight hex digits: E_FAIL gives "error
  // 0x80004005".
  std::snprintf(text, sizeof text, "error 0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Only the loader shipped beside the exe: a copy elsewhere on the search path
// must not be picked up instead.
HMODULE load_loader() {
  auto exe = current_exe();
  if (!exe) return nullptr;
  const std::wstring path = (exe->parent_path() / kLoaderName).wstring();
  return ::LoadLibraryExW(path.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The null folder asks for the installed runtime, not one at a fixed path. A missing export, a
// failed call and a null or empty version all count as not installed.
bool runtime_installed(HMODULE loader) {
  auto version = reinterpret_cast<BrowserVersionFn>(reinterpret_cast<void*>(
      ::GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  if (version == nullptr) return false;
  LPWSTR text = nullptr;
  const HRESULT hr = version(nullptr, &text);
  // Decided before the string is freed, because the test reads its first character.
  const bool found = SUCCEEDED(hr) && text != nullptr && *text != L'\0';
  ::CoTaskMemFree(text);
  return found;
}

// Immediate and asynchronous failures of building the panel both end here. panel_came_up picks the
// outcome: lose_panel with a later retry, or a message box and the end of the loop.
void runtime_failed(Win32Shell::Impl& impl, HRESULT hr) {
  const std::string text =
      std::string(kRuntimeFailedPrefix) + hresult_text(hr) + std::string(kRuntimeFailedSuffix);
  // Once the page has come up, the host and its server matter more than the
  // panel: the program stays in the tray.
  if (impl.panel_came_up) {
    // Only the text before the first newline is passed on, so the log gets the error without the
    // repair advice.
    lose_panel(impl, text.substr(0, text.find('\n')));
    return;
  }
  tell_user(text);
  impl.exit_code = kRuntimeFailedExitCode;
  if (impl.handlers.exit_requested) impl.handlers.exit_requested();
  impl.end_loop();
}

// A later settings interface, when the runtime has it; older runtimes keep the
// defaults of those switches.
template <class Later>
ComPtr<Later> later_settings(ICoreWebView2Settings* settings, const IID& iid) {
  // Stays null when the runtime lacks the interface, so callers test it before setting anything.
  ComPtr<Later> out;
  if (FAILED(settings->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()))))
    out.Reset();
  return out;
}

// Has to run before Navigate, because WebView2 applies changed settings from the next navigation
// on.
void configure(ICoreWebView2* view) {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(&settings))) return;
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_AreHostObjectsAllowed(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  // Browser keys (reload, find, print, the address of a link) make no sense in a panel.
  if (auto s3 = later_settings<ICoreWebView2Settings3>(settings.Get(), IID_ICoreWebView2Settings3))
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto s5 = later_settings<ICoreWebView2Settings5>(settings.Get(), IID_ICoreWebView2Settings5))
    s5->put_IsPinchZoomEnabled(FALSE);
  if (auto s6 = later_settings<ICoreWebView2Settings6>(settings.Get(), IID_ICoreWebView2Settings6))
    s6->put_IsSwipeNavigationEnabled(FALSE);
}

// The page's own background from the first frame: no white flash at start.
void set_background(ICoreWebView2Controller* controller) {
  ComPtr<ICoreWebView2Controller2> controller2;
  if (FAILED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                        reinterpret_cast<void**>(controller2.GetAddressOf()))))
    return;
  // The fields are alpha, red, green, blue: fully opaque, then 6, 9 and 16.
  controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0xFF, 0x06, 0x09, 0x10});
}

// The last step of the chain that create_panel starts. Settings, background and page handlers come
// before Navigate so that they already hold for the first page.
void controller_ready(Win32Shell::Impl& impl, PanelView& panel,
                      ICoreWebView2Controller* controller) {
  panel.controller = controller;
  if (FAILED(controller->get_CoreWebView2(&panel.view))) {
    runtime_failed(impl, E_FAIL);
    return;
  }
  configure(panel.view.Get());
  set_background(controller);
  attach_page_handlers(impl, panel);
  resize_panel(impl);
  // From here on runtime_failed no longer ends the program. create_panel leaves the flag set, so a
  // failed rebuild also keeps the host running.
  impl.panel_came_up = true;
  // The window may have been shown or hidden while the controller was being made, so its present
  // state is copied to the view.
  show_panel(impl, ::IsWindowVisible(impl.window) != FALSE);
  panel.view->Navigate(widen(kPanelPageUrl).c_str());
}

// Runs later on the window thread, when the panel may have been closed or the window destroyed; a
// dead weak pointer or null window then ends the chain quietly. Failures are handled here, so the
// callback returns S_OK either way. impl is held by reference and must outlive the pending
// callbacks.
HRESULT environment_ready(Win32Shell::Impl& impl, std::weak_ptr<PanelView> weak, HRESULT result,
                          ICoreWebView2Environment* environment) {
  auto panel = weak.lock();
  if (!panel || impl.window == nullptr) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    // A success code that comes with no environment is reported as E_FAIL, so the user never reads
    // a success value as the error.
    runtime_failed(impl, FAILED(result) ? result : E_FAIL);
    return S_OK;
  }
  panel->environment = environment;
  auto on_controller = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [&impl, weak](HRESULT created, ICoreWebView2Controller* controller) -> HRESULT {
        auto panel = weak.lock();
        if (!panel || impl.window == nullptr) return S_OK;
        if (FAILED(created) || controller == nullptr) {
          runtime_failed(impl, FAILED(created) ? created : E_FAIL);
          return S_OK;
        }
        controller_ready(impl, *panel, controller);
        return S_OK;
      });
  // The result here covers only the start of the request; a failure during creation arrives in the
  // handler above.
  const HRESULT hr = environment->CreateCoreWebView2Controller(impl.window, on_controller.Get());
  if (FAILED(hr)) runtime_failed(impl, hr);
  return S_OK;
}

}  // namespace

// Call before create_panel: besides checking, it stores the entry point that create_panel uses. On
// failure the user has already been told, and the returned error holds just the first paragraph of
// that text.
Status check_webview_runtime() {
  HMODULE loader = load_loader();
  if (loader == nullptr) {
    tell_user(kLoaderMissingText);
    return fail(std::string(kLoaderMissingText.substr(0, kLoaderMissingText.find('\n'))));
  }
  g_create_environment = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
      ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (g_create_environment == nullptr || !runtime_installed(loader)) {
    tell_user(kRuntimeMissingText);
    return fail(std::string(kRuntimeMissingText.substr(0, kRuntimeMissingText.find('\n'))));
  }
  return {};
}

// Returns before the page exists: the environment callback asks for a controller, and the
// controller callback finishes the view. A rebuild on the same thread passes the COM check again,
// since a repeated call yields S_FALSE, which is not a failure.
void create_panel(Win32Shell::Impl& impl, bool resumed) {
  // WebView2 lives in a single-threaded apartment on the window's thread; a
  // thread already in the multithreaded one cannot hold it.
  if (const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com)) {
    runtime_failed(impl, com);
    return;
  }
  // Cleared before the request starts, because a failure may go through lose_panel, which sets it
  // again for the next attempt.
  impl.panel_lost = false;
  impl.page_view = panel::PageView::welcome;  // until the new page says otherwise
  auto panel = std::make_shared<PanelView>();
  panel->resumed = resumed;
  // impl holds the owning reference and the callbacks only weak ones, so close_panel can abandon a
  // creation still under way.
  impl.panel = panel;
  std::weak_ptr<PanelView> weak = panel;
  const std::wstring data_dir = (user_data_dir() / "webview").wstring();
  auto on_environment = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&impl, weak](HRESULT result, ICoreWebView2Environment* environment) {
        return environment_ready(impl, weak, result, environment);
      });
  const HRESULT hr = g_create_environment(nullptr, data_dir.c_str(), nullptr, on_environment.Get());
  if (FAILED(hr)) runtime_failed(impl, hr);
}

// Does nothing until the controller exists; controller_ready calls it then, which makes up for
// size changes missed meanwhile.
void resize_panel(Win32Shell::Impl& impl) {
  if (!impl.panel || !impl.panel->controller || impl.window == nullptr) return;
  RECT bounds;
  ::GetClientRect(impl.window, &bounds);
  impl.panel->controller->put_Bounds(bounds);
}

void close_panel(Win32Shell::Impl& impl) {
  // Moving the pointer out empties impl.panel before Close runs, so code reached during the close
  // finds no panel, while the local copy keeps the object alive.
  auto panel = std::move(impl.panel);
  if (panel && panel->controller) panel->controller->Close();
}

void show_panel(Win32Shell::Impl& impl, bool visible) {
  if (!impl.panel || !impl.panel->controller) return;
  impl.panel->controller->put_IsVisible(visible ? TRUE : FALSE);
  if (visible) focus_panel(impl);
}

void focus_panel(Win32Shell::Impl& impl) {
  if (!impl.panel || !impl.panel->controller || impl.window == nullptr) return;
  if (!::IsWindowVisible(impl.window)) return;
  impl.panel->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// The flag is set before the window is hidden, because ShowWindow can deliver window messages
// before it returns.
void lose_panel(Win32Shell::Impl& impl, const std::string& why) {
  host_log("webview: " + why + " — the panel is closed; showing the window tries again");
  close_panel(impl);
  impl.panel_lost = true;
  if (impl.window != nullptr) ::ShowWindow(impl.window, SW_HIDE);
}

// Rebuilds a panel that was released on purpose or lost to a failure, and leaves an existing one
// alone. Stopping the timer first keeps a pending release from closing the panel just as it is
// wanted.
void restore_panel(Win32Shell::Impl& impl) {
  if (impl.window == nullptr) return;
  ::KillTimer(impl.window, kReleaseTimer);
  if (impl.panel_released) {
    // Cleared before the rebuild: if that fails, lose_panel sets panel_lost and the next call
    // takes the other branch.
    impl.panel_released = false;
    host_log(panel::kPanelRebuiltLine);
    create_panel(impl, true);
    return;
  }
  if (!impl.panel_lost) return;
  host_log("webview: building the panel again");
  impl.page_reloads.clear();
  create_panel(impl);
}

// Only a panel on the host page is released. Setting a timer with the same window and id replaces
// the pending one, so each call restarts the full delay.
void schedule_release(Win32Shell::Impl& impl) {
  if (impl.window == nullptr || !impl.panel || impl.page_view != panel::PageView::host) return;
  ::SetTimer(impl.window, kReleaseTimer, static_cast<UINT>(impl.release_after.count()), nullptr);
}

// Window timers repeat, so the timer is stopped first to make this a single attempt. Visibility
// and page are checked again because both may have changed since schedule_release.
void release_hidden_panel(Win32Shell::Impl& impl) {
  if (impl.window == nullptr) return;
  ::KillTimer(impl.window, kReleaseTimer);
  if (::IsWindowVisible(impl.window) || !impl.panel || impl.page_view != panel::PageView::host)
    return;
  close_panel(impl);
  impl.panel_released = true;
  host_log(panel::kPanelReleasedLine);
}

}  // namespace ov::win32
