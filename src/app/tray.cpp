/*
 * Builds the tray icon's menu and acts on its events. The ids given in main_tray_spec come back in
 * on_tray_menu_event, which picks the action by them. Quit and Open UI are handled on the event
 * loop, while the toggle goes to a detached worker that calls the engine's start or stop itself.
 * That worker reports through the shared status line and host error, then asks for a new label.
 */
#include "app/tray.h"

#include "app/lifecycle.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "host/status.h"
#include "platform/threads.h"
#include "storage/log.h"

namespace ov {
namespace {

constexpr std::string_view kToggleId = "toggle_server";
constexpr std::string_view kQuitId = "quit";

// One thread per click; the event loop only starts it.
void tray_toggle_worker(App& app) {
  // The direction comes from the server's state now, not from the label that was clicked.
  if (server_looks_running(app)) {
    host_log("tray: stop server");
    set_status_line(app, "Stopping studio server…");
    force_stop_engine(app);
    set_host_error(app, std::nullopt);
  } else {
    host_log("tray: start server");
    set_status_line(app, "Starting studio server…");
    auto started = ensure_server_started(app);
    if (!started) {
      host_log("tray start failed: " + started.error());
      set_host_error(app, started.error());
    } else if (*started == StartOutcome::started) {
      // A success with another outcome leaves the status and error texts as they are.
      set_host_error(app, std::nullopt);
    }
  }
  // Reached after a failed start too, so the label is refreshed whatever happened.
  request_tray_relabel(app);
}

}  // namespace

TraySpec main_tray_spec() {
  return {"main-tray",
          "Orvik Vask — close hides to tray; use Quit to stop the server",
          {{std::string(kToggleId), std::string(kStartServerText)},
           {"", ""},
           {"open_ui", "Open UI"},
           {"", ""},
           {std::string(kQuitId), "Quit Orvik Vask"}},
          std::string(kToggleId),
          std::string(kQuitId)};
}

Status build_tray(App& app) {
  auto item = app.shell().build_tray(main_tray_spec());
  if (!item) return fail(item.error());
  app.state().tray_toggle_item.set(*item);
  return {};
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == kQuitId) {
    begin_quit(app);
  } else if (id == "open_ui") {
    show_main_window(app);
  } else if (id == kToggleId) {
    spawn_detached([handle = app.handle()] { tray_toggle_worker(*handle); });
  } else {
    host_log("tray menu unhandled id=" + std::string(id));
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event == TrayIconEvent::left_release) {
    show_main_window(app);
  } else if (event == TrayIconEvent::right_press || event == TrayIconEvent::right_release) {
    // A right click leads to the menu, so both halves of it refresh the toggle's text.
    relabel_tray_toggle(app);
  }
}

}  // namespace ov
