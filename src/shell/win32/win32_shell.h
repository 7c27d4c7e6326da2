// The desktop shell on Windows: one Win32 window holding a WebView2 view of
// the built-in panel page, a notification-area icon with its menu, and the
// window thread's message loop as the host's event loop. The core's entry
// points reach it as plain callbacks, so this class knows nothing of the
// host state.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/shell.h"
#include "shell/desktop_handlers.h"

namespace ov {

class Win32Shell final : public Shell {
 public:
  explicit Win32Shell(std::optional<std::filesystem::path> resource_dir);
  ~Win32Shell() override;
  Win32Shell(const Win32Shell&) = delete;
  Win32Shell& operator=(const Win32Shell&) = delete;

  void set_handlers(DesktopShellHandlers handlers);

  // Tells the user why the program ends before any window exists, in a
  // message box they must acknowledge.
  static void tell_user_before_start(std::string_view text);
  // Whether the user's display language is Japanese.
  static bool system_prefers_japanese();

  // Creates the main window and starts loading the page. Fails (after telling
  // the user in a message box and the log) when the WebView2 runtime is
  // missing. Call once, on the thread that will run the loop.
  Status build();

  // Runs the message loop until an exit is requested; removes the tray icon
  // and hides the window before returning the exit code.
  int run_loop();

  // Runs the exit handling (the final stop) after the loop, on its thread. A
  // session end waiting for it is shown why until it is done.
  void run_exit_handling(const std::function<void()>& handling);

  bool emit(std::string_view event, std::string_view payload_json) override;
  bool post(std::function<void()> task) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override;
  Result<std::shared_ptr<TrayItem>> build_tray(const TraySpec& tray) override;
  bool has_main_window() override;
  Status set_main_window_icon() override;
  Status unminimize_main_window() override;
  Status show_main_window() override;
  Status focus_main_window() override;
  Status hide_main_window() override;
  Status minimize_main_window() override;
  bool tray_icon_visible() override;
  // Callable from any thread: the quit worker asks from its own.
  Status request_exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace ov
