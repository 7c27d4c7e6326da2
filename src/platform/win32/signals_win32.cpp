// The shell's exit request from what Windows sends a process that should end:
// console control events (Ctrl+C, Ctrl+Break, the console closing, log-off,
// shut-down) and the session-end messages every top-level window receives.
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/signals.h"

namespace ov {
namespace {

// Tests find the window by this class to send it the session-end messages.
constexpr wchar_t kSessionWindowClass[] = L"OrvikVaskSessionWatch";

std::function<void()>* g_on_request = nullptr;

void request() {
  if (g_on_request != nullptr) (*g_on_request)();
}

BOOL WINAPI on_console_event(DWORD type) {
  request();
  // After a close, log-off or shut-down event the system ends the process as
  // soon as this returns: wait here, and let the exit handling end it first.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        request();
        // The session ends when this returns; the exit handling runs meanwhile.
        ::Sleep(INFINITE);
      }
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Session-end messages go to top-level windows only (not to message-only
// ones): a hidden window of its own, on a thread with a message loop.
void watch_session_end() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = on_message;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kSessionWindowClass;
  if (!::RegisterClassW(&wc)) return;
  HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
  if (window == nullptr) return;
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace

void route_termination_signals(std::function<void()> on_request) {
  g_on_request = new std::function<void()>(std::move(on_request));  // lives to process end
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  std::thread(watch_session_end).detach();
}

}  // namespace ov
