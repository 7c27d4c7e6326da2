// The tray icon: its menu, its handlers and the toggle item that always names
// the action it will take ("Start server" or "Stop server").
#pragma once

#include <string_view>

#include "engine/tray_label.h"
#include "host/app.h"

namespace ov {

TraySpec main_tray_spec();

// Builds the tray through the shell and keeps its toggle item. Event-loop thread.
Status build_tray(App& app);

// Event-loop thread handlers.
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace ov
