// The tray's toggle item always names the action it will take: "Stop server"
// while the server looks running, "Start server" otherwise. Every part that
// changes the server's state asks for a relabel here.
#pragma once

#include <string_view>

#include "host/app.h"

namespace ov {

inline constexpr std::string_view kStartServerText = "Start server";
inline constexpr std::string_view kStopServerText = "Stop server";

// Own child alive, or the server answers, or something holds the port, or a
// start is under way.
bool server_looks_running(App& app);

// Event-loop thread only.
void relabel_tray_toggle(App& app);

// Any thread: posts relabel_tray_toggle to the event loop; a failure to post is ignored.
void request_tray_relabel(App& app);

}  // namespace ov
