// The two threads that watch the studio server for the host's whole life.
#pragma once

#include "host/app.h"

namespace ov {

inline constexpr int kCleanRestartExitCode = 75;

// Refreshes EngineLiveness from poll_liveness every second, forever.
void start_liveness_poller(App& app);

// Every second, handles an exit of our server process: a clean restart (exit
// code 75), a requested stop, or a crash restarted within the crash budget.
void start_crash_watcher(App& app);

// One check of the crash watcher (what it does after each 1 s sleep).
void check_backend_exit(App& app);

}  // namespace ov
