// The desktop shell on Linux, on X11 and natively on Wayland: one GTK3 window
// holding a WebKitGTK view of the built-in panel page, a StatusNotifier tray
// icon (XEmbed where only that is shown), and the GLib main loop as the host's
// event loop. The core's entry points reach it as plain callbacks, so
// this class knows nothing of the host state.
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

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::optional<std::filesystem::path> resource_dir);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_handlers(DesktopShellHandlers handlers);

  // Tells the user why the program ends before any window exists: on the
  // terminal it was started from.
  static void tell_user_before_start(std::string_view text);
  // Whether the user's language (LANG) is Japanese.
  static bool system_prefers_japanese();

  // Opens the display and creates the main window with the page. Call once,
  // on the thread that will run the loop.
  Status build();

  // Runs the main loop until an exit is requested; hides the window and the
  // tray icon before returning the exit code.
  int run_loop();

  // Runs the exit handling (the final stop) after the loop.
  void run_exit_handling(const std::function<void()>& handling) { handling(); }

  bool emit(std::string_view event, std::string_view payload_json) override;
  bool post(std::function<void()> task) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override;
  Result<std::shared_ptr<TrayItem>> build_tray(const TraySpec& spec) override;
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
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace ov
