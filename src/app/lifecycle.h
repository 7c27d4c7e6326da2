// The host's life: the start-up routine, the close-to-tray rule, Quit, and the
// shell's exit events. Closing the window never stops the studio server; only
// Quit or the end of the process does, and an exiting host always makes one
// last bounded attempt to stop it.
#pragma once

#include <string_view>

#include "host/app.h"

namespace ov {

// The application identifier; also the process's Windows AppUserModelID.
inline constexpr std::string_view kAppId = "app.orvik.vask.test";

// The first step of a process start, before the shell or any window exists:
// the process's AppUserModelID becomes kAppId. A refusal is ignored.
void set_process_app_id();

// Runs once on the event-loop thread after the main window exists. An error
// aborts start-up ("error while building Orvik Vask desktop").
Status run_startup_routine(App& app);

// A close request of the main window. True when the close is cancelled (the
// window was hidden to the tray instead).
bool on_window_close_requested(App& app);

// Shows, unminimizes and focuses the main window. Event-loop thread.
void show_main_window(App& app);

// The tray's Quit: stops the server on a worker, then asks the shell to exit.
void begin_quit(App& app);

// The shell's exit-requested event (log-off, SIGTERM, …): the exit goes ahead.
void on_exit_requested(App& app);

// The shell's final exit event: one more stop, bounded to 10 s.
void on_exit(App& app);

}  // namespace ov
