#include "engine/tray_label.h"

#include "engine/probes.h"

namespace ov {

bool server_looks_running(App& app) {
  auto& state = app.state();
  auto& live = state.engine_liveness;
  // A start still unpacking or checking the runtime counts too: the toggle then
  // offers the stop that cancels it.
  return is_backend_running(app) || live.healthy || live.port_open ||
         state.launch_control.start_in_progress();
}

void relabel_tray_toggle(App& app) {
  // Asked before taking the item's lock: the test takes the child record's
  // lock, and no path holds two state locks at once.
  const bool running = server_looks_running(app);
  app.state().tray_toggle_item.with([&](const std::shared_ptr<TrayItem>& item) {
    if (item) (void)item->set_text(running ? kStopServerText : kStartServerText);
  });
}

void request_tray_relabel(App& app) {
  (void)app.shell().post([handle = app.handle()] { relabel_tray_toggle(*handle); });
}

}  // namespace ov
