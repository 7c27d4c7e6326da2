#include "engine/tray_label.h"

#include "engine/probes.h"

namespace ov {

bool server_looks_running(App& app) {
  auto& live = app.state().engine_liveness;
  return is_backend_running(app) || live.healthy || live.port_open;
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
