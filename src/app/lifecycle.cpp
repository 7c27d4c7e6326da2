#include "app/lifecycle.h"

#include <cstdlib>

#include "app/tray.h"
#include "engine/stop.h"
#include "engine/watch.h"
#include "host/status.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMinimiseInsteadLine =
    "no notification area shows the tray icon — window minimised instead of hidden";

std::string debug_model(const std::optional<std::string>& model) {
  return model ? "Some(\"" + *model + "\")" : "None";
}

}  // namespace

void set_process_app_id() {
  (void)set_app_user_model_id(kAppId);
}

Status run_startup_routine(App& app) {
  show_log_failures_in_status(app);
  // Before the first file is written, so that the banner does not land in a
  // folder of another user's making; the panel shows why starts are refused.
  const Status data_dir = prepare_user_data_dir();
  host_log("---- Orvik Vask host panel start ----");
  if (!data_dir) {
    host_log(data_dir.error());
    set_host_error(app, data_dir.error());
  }
  if (auto exe = current_exe()) host_log("exe: " + path_text_lossy(*exe));
  const HostPrefs prefs = load_host_prefs();
  host_log(std::string("welcome_completed=") + (prefs.welcome_completed ? "true" : "false") +
           " model=" + debug_model(prefs.model_id));
  remove_stale_staged_files();
  if (auto tray = build_tray(app); !tray) return tray;
  if (app.shell().has_main_window()) (void)app.shell().set_main_window_icon();
  start_liveness_poller(app);
  start_crash_watcher(app);
  return {};
}

bool on_window_close_requested(App& app) {
  if (app.state().quit_flag) return false;
  host_log("window close → hide to tray (server kept running)");
  Shell& shell = app.shell();
  // Hidden with no tray icon to bring it back, the window would be lost until
  // the program is killed; a minimised one stays in the task list.
  if (shell.tray_icon_visible()) {
    (void)shell.hide_main_window();
  } else {
    host_log(kMinimiseInsteadLine);
    (void)shell.minimize_main_window();
  }
  return true;
}

void show_main_window(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_main_window()) return;
  (void)shell.set_main_window_icon();
  (void)shell.unminimize_main_window();
  (void)shell.show_main_window();
  (void)shell.focus_main_window();
}

void begin_quit(App& app) {
  host_log("quit requested — stopping server, then exiting");
  app.state().quit_flag = true;
  spawn_detached([handle = app.handle()] {
    App& app = *handle;
    app.state().engine_stopping = true;
    force_stop_engine(app);
    app.state().engine_stopping = false;
    host_log("quit cleanup finished — calling app.exit(0)");
    // The server is already stopped; if the shell cannot take the request,
    // end the process here rather than leave it running without a way out.
    if (!app.shell().request_exit(0)) std::_Exit(0);
  });
}

void on_exit_requested(App& app) {
  app.state().quit_flag = true;
}

void on_exit(App& app) {
  host_log("RunEvent::Exit — ensuring studio server is stopped");
  run_with_deadline("exit stop", 10s, [handle = app.handle()] { force_stop_engine(*handle); });
}

}  // namespace ov
