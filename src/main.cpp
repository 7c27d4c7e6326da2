// Orvik Vask: the host core inside the desktop shell.
#include <cstdio>
#include <string_view>

#include "app/lifecycle.h"
#include "app/tray.h"
#include "commands/panel.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "shell/single_instance.h"
#include "storage/log.h"
#include "storage/prefs.h"

// Each system's desktop shell; both offer the same building and loop calls.
#ifdef _WIN32
#include "shell/win32/win32_shell.h"
using DesktopShell = ov::Win32Shell;
#else
#include "shell/gtk/gtk_shell.h"
using DesktopShell = ov::GtkShell;
#endif

namespace {

int failed_to_start(const std::string& error) {
  std::fprintf(stderr, "error while building Orvik Vask desktop: %s\n", error.c_str());
  return 1;
}

std::string json_text(const ov::Json& value) {
  return value.dump(-1, ' ', false, ov::Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  ov::restrict_library_search();
  // `--quit` asks this user's running host to quit the way its tray's Quit
  // does (setup uses it before it replaces the program's files); any other
  // argument is ignored.
  if (argc > 1 && std::string_view(argv[1]) == "--quit") return ov::quit_running_instance();
  ov::set_process_app_id();
  // A second launch hands over to the running host before it builds anything.
  auto instance = ov::claim_single_instance();
  if (instance.another_runs) return 0;
  if (instance.other_user_holds) {
    DesktopShell::tell_user_before_start(ov::other_user_notice(
        ov::load_saved_setup().locale, DesktopShell::system_prefers_japanese()));
    return 1;
  }

  auto shell = std::make_shared<DesktopShell>(ov::default_resource_dir());
  auto app = ov::App::create(shell);
  auto table = ov::panel_commands();
  if (!table) return failed_to_start(table.error());

  // Before any thread exists, so that every later thread leaves these signals
  // to the one that turns them into the shell's exit request.
  ov::route_termination_signals([shell, app] {
    (void)shell->post([shell, app] {
      ov::on_exit_requested(*app);
      (void)shell->request_exit(0);
    });
  });
  // A later launch asks for the window the way "Open UI" does, and `--quit`
  // for what the tray's Quit does.
  if (instance.lock) {
    auto listening = instance.lock->listen(
        [shell, app] { (void)shell->post([app] { ov::show_main_window(*app); }); },
        [shell, app] {
          // A host already on its way out only has to end, which the asker waits for.
          (void)shell->post([app] {
            if (!app->state().quit_flag) ov::begin_quit(*app);
          });
        });
    if (!listening) ov::host_log("single-instance channel unavailable: " + listening.error());
  }

  shell->set_handlers({
      .command = [app, &table](std::string_view name, const nlohmann::json& args)
          -> ov::DesktopShellHandlers::CommandReply {
        auto outcome = table->dispatch(*app, name, args);
        if (!outcome) return std::unexpected(outcome.error().text);
        return json_text(*outcome);
      },
      .close_requested = [app] { return ov::on_window_close_requested(*app); },
      .tray_menu = [app](std::string_view id) { ov::on_tray_menu_event(*app, id); },
      .tray_click = [app](ov::TrayIconEvent event) { ov::on_tray_icon_event(*app, event); },
      .exit_requested = [app] { ov::on_exit_requested(*app); },
  });
  if (auto built = shell->build(); !built) return failed_to_start(built.error());
  if (auto started = ov::run_startup_routine(*app); !started)
    return failed_to_start(started.error());
  const int code = shell->run_loop();
  shell->run_exit_handling([&app] { ov::on_exit(*app); });
  return code;
}
