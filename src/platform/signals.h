// Termination signals as the shell's exit request.
#pragma once

#include <functional>

namespace ov {

// SIGTERM, SIGINT and SIGHUP (never SIGUSR1, which WebKit uses) stop being
// fatal and instead call `on_request` on a dedicated thread, once per signal.
// Call before any other thread starts: the signals are blocked in the calling
// thread and in every thread it creates afterwards. On Windows the same goes
// for console control events (Ctrl+C, Ctrl+Break, close, log-off, shut-down)
// and the session-end messages (WM_QUERYENDSESSION, WM_ENDSESSION).
void route_termination_signals(std::function<void()> on_request);

}  // namespace ov
