// The tray's toggle item: its text follows whether the studio server looks
// running. (The tray itself is built by the start-up routine.)
#pragma once

#include <string_view>

#include "host/app.h"

namespace ov {

inline constexpr std::string_view kTrayStartServer = "Start server";
inline constexpr std::string_view kTrayStopServer = "Stop server";

// Our own server process runs, or the latest liveness poll found the server
// healthy or its port open.
bool server_looks_running(App& app);

// Event-loop thread only: sets the toggle item's text from server_looks_running.
void relabel_tray_toggle(App& app);

// Any thread: posts relabel_tray_toggle to the event-loop thread.
void request_tray_relabel(App& app);

}  // namespace ov
