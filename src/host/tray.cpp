#include "host/tray.h"

#include "engine/probes.h"

namespace ov {

bool server_looks_running(App& app) {
  const auto& liveness = app.state().engine_liveness;
  return is_backend_running(app) || liveness.healthy.load() || liveness.port_open.load();
}

void relabel_tray_toggle(App& app) {
  // Decided before taking the item's lock: server_looks_running takes the
  // BackendProcess lock, and no path may hold two state locks at once.
  const std::string_view text = server_looks_running(app) ? kTrayStopServer : kTrayStartServer;
  app.state().tray_toggle_item.with([&](std::shared_ptr<TrayItem>& item) {
    if (item) (void)item->set_text(text);
  });
}

void request_tray_relabel(App& app) {
  (void)app.shell().post([handle = app.handle()] { relabel_tray_toggle(*handle); });
}

}  // namespace ov
