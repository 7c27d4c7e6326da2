// The tray icon: its menu, its handlers and the toggle item that always names
// the action it will take ("Start server" or "Stop server").
#pragma once

#include <string_view>

#include "host/app.h"

namespace ov {

inline constexpr std::string_view kStartServerText = "Start server";
inline constexpr std::string_view kStopServerText = "Stop server";

TraySpec main_tray_spec();

// Builds the tray through the shell and keeps its toggle item. Event-loop thread.
Status build_tray(App& app);

// Own child alive, or the server answers, or something holds the port.
bool server_looks_running(App& app);

// Event-loop thread only.
void relabel_tray_toggle(App& app);

// Any thread: posts relabel_tray_toggle to the event loop; a failure to post is ignored.
void request_tray_relabel(App& app);

enum class TrayIconEvent {
  left_press,
  left_release,
  right_press,
  right_release,
  middle_click,
  double_click,
  pointer_enter,
  pointer_move,
  pointer_leave,
};

// Event-loop thread handlers.
void on_tray_menu_event(App& app, std::string_view id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace ov
