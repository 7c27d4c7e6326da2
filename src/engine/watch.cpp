#include "engine/watch.h"

#include <string>

#include "engine/crash_budget.h"
#include "engine/pacing.h"
#include "engine/probes.h"
#include "engine/start.h"
#include "engine/tray_label.h"
#include "host/status.h"
#include "platform/threads.h"
#include "storage/log.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollPeriod = 1s;
constexpr auto kWatchPeriod = 1s;
constexpr auto kCleanRestartDelay = 600ms;
constexpr auto kCrashRestartDelay = 900ms;

constexpr std::string_view kCleanRestartStatus = "Restarting studio server to free memory…";
constexpr std::string_view kCrashRestartStatus =
    "Studio server crashed during work — restarting automatically…";

std::string code_text(int code) {
  return std::to_string(code);
}

void clean_restart(App& app) {
  host_log("backend requested clean restart — relaunching");
  set_host_error(app, std::nullopt);
  set_status_line(app, std::string(kCleanRestartStatus));
  engine_sleep(kCleanRestartDelay);
  // Asked for after the pause: the server's own request outranks a stop that
  // came before; only a stop during the relaunch itself cancels it. The log
  // says when, for a server that comes back after a stop.
  host_log("clean restart: relaunching now; only a stop from here on cancels it");
  if (auto started = ensure_server_started(app); !started) {
    set_host_error(app, "Auto-restart failed: " + started.error());
  }
}

void crash_restart(App& app, int code, const StartRequest& request) {
  host_log("backend crashed unexpectedly — auto-relaunching studio server");
  set_host_error(app, std::nullopt);
  set_status_line(app, std::string(kCrashRestartStatus));
  set_status(app, kCrashRestartStatus);
  engine_sleep(kCrashRestartDelay);
  // The request dates from the exit: a stop or quit during the pause, or while
  // the restart waits for another start to finish, voids it.
  if (auto started = ensure_server_started(app, request); !started) {
    app.state().engine_wanted.store(false);
    set_host_error(app, "Studio server crashed (code " + code_text(code) +
                            ") and auto-restart failed: " + started.error());
  }
}

// Counts a crash in the budget; true while it may be restarted.
bool count_crash(App& app) {
  auto& budget = app.state().crash_restart_budget;
  const std::uint64_t now = system_time_ms();
  const auto judged = judge_crash(budget.window_start_ms.load(), budget.crash_count.load(), now);
  if (judged.new_window) {
    budget.window_start_ms.store(now);
    budget.crash_count.store(1);
  } else {
    budget.crash_count.fetch_add(1);
  }
  return judged.restart;
}

void handle_crash(App& app, int code, const StartRequest& request) {
  if (count_crash(app)) {
    crash_restart(app, code, request);
    return;
  }
  app.state().engine_wanted.store(false);
  set_host_error(app, "Studio server crashed repeatedly (code " + code_text(code) +
                          "). Toggle the server On to try again, or use Small Music / shorter "
                          "tracks.");
}

}  // namespace

void check_backend_exit(App& app) {
  const auto exit = reap_backend(app);
  if (!exit) return;
  host_log("backend process exited code=" + code_text(exit->code));
  auto& state = app.state();
  // Taken before anything is judged: a stop from here on voids a crash restart.
  const StartRequest restart = start_request(app, true);
  // A status query took this exit and a start stored a newer server before the
  // watcher looked: that server is left alone, with no message over it.
  const bool replaced = exit->server != state.servers_stored.load();
  // The poller may not have polled since the exit: a stale healthy flag would
  // make the restart below attach to the server that just ended.
  if (!replaced) state.engine_liveness.healthy.store(false);
  request_tray_relabel(app);
  const bool stopped_by_user =
      !state.engine_wanted.load() || state.quit_flag.load() || state.engine_stopping.load();
  if (replaced) {
    // Still a crash of this host's server, counted once like any other.
    if (exit->code != kCleanRestartExitCode && !stopped_by_user) (void)count_crash(app);
    host_log("a newer server was started since — leaving it alone");
  } else if (exit->code == kCleanRestartExitCode) {
    clean_restart(app);
  } else if (stopped_by_user) {
    set_host_error(app, "Studio server process exited (code " + code_text(exit->code) +
                            "). Toggle the server On to start again.");
  } else {
    handle_crash(app, exit->code, restart);
  }
  request_tray_relabel(app);
}

void start_liveness_poller(App& app) {
  spawn_detached([handle = app.handle()] {
    auto& liveness = handle->state().engine_liveness;
    for (;;) {
      const auto [healthy, port_open] = poll_liveness(liveness.port_open.load());
      liveness.healthy.store(healthy);
      liveness.port_open.store(port_open);
      engine_sleep(kPollPeriod);
    }
  });
}

void start_crash_watcher(App& app) {
  spawn_detached([handle = app.handle()] {
    for (;;) {
      engine_sleep(kWatchPeriod);
      check_backend_exit(*handle);
    }
  });
}

}  // namespace ov
