#include "engine/start.h"

#include <memory>
#include <mutex>
#include <string>

#include "engine/launch.h"
#include "engine/pacing.h"
#include "engine/port_owner.h"
#include "engine/probes.h"
#include "engine/stop.h"
#include "host/status.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/system.h"
#include "platform/text.h"
#include "runtime/resolve.h"
#include "storage/locations.h"
#include "storage/log.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr int kPortBusyPasses = 20;
constexpr auto kPortBusyPause = 500ms;
constexpr int kReclaimProbes = 40;
constexpr auto kReclaimPause = 100ms;
constexpr std::string_view kSetupUrl = "http://127.0.0.1:8787/api/setup";
// Each request bounded as a whole too (the sum of its step time-outs).
constexpr HttpTimeouts kLocalApiTimeouts{2000ms, 3000ms, 3000ms, 8000ms};
constexpr auto kLocalApiPause = 500ms;
constexpr auto kLocalApiReportEvery = 2s;
constexpr int kStableChecks = 3;
constexpr std::string_view kStartDropped = "start dropped — a stop came after it was asked for";
constexpr std::string_view kStartCancelled = "start cancelled by a stop — nothing left running";

std::string port() {
  return std::to_string(kEnginePort);
}

std::string log_path() {
  return path_text_lossy(backend_log_path());
}

std::string port_in_use_text() {
  return "Port " + port() +
         " is already in use, so the local engine cannot start.\n\nPowerShell:\n"
         "Get-NetTCPConnection -LocalPort " +
         port() +
         " -ErrorAction SilentlyContinue |\nSelect-Object OwningProcess -Unique\n"
         "Stop-Process -Id <pid> -Force\n\nThen reopen Orvik Vask. Log: " +
         log_path();
}

void attach(App& app, std::string_view line, const Cancellation& cancel) {
  host_log(line);
  app.state().engine_liveness.healthy.store(true);
  app.state().engine_liveness.port_open.store(true);
  set_host_error(app, std::nullopt, cancel);
}

// Another user's server is never attached to, reclaimed or waited for. In
// external mode the user chose an outside server; otherwise the start ends here.
Status leave_other_users_port(App& app, const PortListener& holder, const Cancellation& cancel) {
  if (external_mode()) {
    host_log("ORVIK_VASK_EXTERNAL=1 — not spawning a backend; port " + port() +
             " is held by another user's program (" + holder_description(holder) + ")");
    set_host_error(app, std::nullopt, cancel);
    return {};
  }
  set_status(app, kHeldByOtherUserStatus, cancel);
  return fail(held_by_other_user_text(holder));
}

// True when another user's program now holds the port; `holder` says whose.
bool taken_by_other_user(PortListener& holder) {
  auto verdict = port_verdict();
  if (verdict.use != PortUse::other_user) return false;
  holder = std::move(verdict.holder);
  return true;
}

enum class Busy { attached, ours_starting, reclaimed, still_taken, other_user, cancelled };

// The port is open: wait out a server that is starting, then take the port back.
// Another user's program may take it meanwhile: that ends the wait at once.
Busy wait_out_or_reclaim(App& app, const Cancellation& cancel, PortListener& holder) {
  for (int pass = 0; pass < kPortBusyPasses; ++pass) {
    if (cancel.cancelled()) return Busy::cancelled;
    if (taken_by_other_user(holder)) return Busy::other_user;
    if (check_health()) {
      attach(app, "server already listening and healthy — attaching", cancel);
      return Busy::attached;
    }
    if (is_backend_running(app)) {
      host_log("port busy but our server process is still starting — waiting");
      set_host_error(app, std::nullopt, cancel);
      return Busy::ours_starting;
    }
    engine_sleep(kPortBusyPause);
  }
  // The stop that cancelled the start frees the port itself.
  if (cancel.cancelled()) return Busy::cancelled;
  if (taken_by_other_user(holder)) return Busy::other_user;
  set_status(app, "Port " + port() + " is busy — stopping the previous server…", cancel);
  host_log("reclaiming port " + port());
  kill_backend_tree(app);
  free_port();
  bool freed = false;
  for (int probe = 0; probe < kReclaimProbes && !freed; ++probe) {
    if (!probe_port()) {
      host_log("port " + port() + " is free");
      app.state().engine_liveness.healthy.store(false);
      app.state().engine_liveness.port_open.store(false);
      freed = true;
    } else {
      engine_sleep(kReclaimPause);
    }
  }
  if (!freed) host_log("port " + port() + " still accepting after reclaim attempt");
  if (probe_port()) return Busy::still_taken;
  set_status(app, "Previous server cleared — starting a fresh instance…", cancel);
  return Busy::reclaimed;
}

Status launch_fresh(App& app, const Cancellation& cancel) {
  // Nothing is unpacked into, or run from, a data folder someone else controls.
  if (auto ready = prepare_user_data_dir(); !ready) return fail(ready.error());
  const auto location = resolve_runtime(app, cancel);
  if (cancel.cancelled()) return {};
  if (!location) {
    // runtime.zip is there but would not unpack: reinstalling would not help,
    // the cause (a full disk, a folder that refuses writes) does.
    if (const auto& why = location.error().unpack_error) return fail(*why + ". Log: " + log_path());
    return fail("No bundled runtime.zip found. Reinstall Orvik Vask. Log: " + log_path());
  }
  const std::string root = path_text_lossy(location->path);
  set_status(app,
             location->kind == RuntimeLocation::Kind::runtime_root
                 ? "Starting bundled runtime (" + root + ")…"
                 : "Starting dev runtime from " + root + "…",
             cancel);
  auto child = launch_studio_server(app, *location, cancel);
  if (!child) {
    set_host_error(app, child.error(), cancel);
    return fail(child.error());
  }
  // The child was started contained (the engine job): nothing to assign here.
  store_backend_process(app, std::move(*child));
  host_log("server process spawned (not waiting for health)");
  set_host_error(app, std::nullopt, cancel);
  // A stop between the launch's last look and the store found no record to end;
  // it still wins. A stop from now on finds the record itself.
  if (cancel.cancelled()) {
    host_log("server stopped while it was being launched — ending it");
    kill_backend_tree(app);
  }
  return {};
}

// Everything a start does; a cancelled one returns early, success or not, and
// its caller reports it as cancelled.
Status start_steps(App& app, const Cancellation& cancel) {
  auto& state = app.state();
  state.engine_wanted.store(true);
  // Asked before anything is sent to the port: what answers there may be
  // another user's studio, which would take this user's token as its own.
  PortListener holder;
  if (taken_by_other_user(holder)) return leave_other_users_port(app, holder, cancel);
  if (state.engine_liveness.healthy.load() || check_health()) {
    attach(app, "server already healthy — attaching", cancel);
    return {};
  }
  if (is_backend_running(app)) {
    set_host_error(app, std::nullopt, cancel);
    return {};
  }
  if (probe_port()) {
    switch (wait_out_or_reclaim(app, cancel, holder)) {
      case Busy::attached:
      case Busy::ours_starting:
      case Busy::cancelled:
        return {};
      case Busy::still_taken:
        return fail(port_in_use_text());
      case Busy::other_user:
        return leave_other_users_port(app, holder, cancel);
      case Busy::reclaimed:
        break;
    }
  }
  if (cancel.cancelled()) return {};
  if (external_mode()) {
    host_log("ORVIK_VASK_EXTERNAL=1 — not spawning a backend");
    if (probe_port()) {
      set_host_error(app, std::nullopt, cancel);
      return {};
    }
    return fail("ORVIK_VASK_EXTERNAL=1 but nothing is listening on " + std::string(kServerBaseUrl));
  }
  return launch_fresh(app, cancel);
}

bool voided(App& app, const StartRequest& request) {
  auto& state = app.state();
  if (state.launch_control.stops_begun() != request.stops_seen) return true;
  return request.only_while_wanted &&
         (!state.engine_wanted.load() || state.quit_flag.load() || state.engine_stopping.load());
}

// The start lock's holder registers its cancellation for every stop to raise.
class StartScope {
 public:
  explicit StartScope(LaunchControl& control) : control_(control), cancel_(control.begin_start()) {}
  ~StartScope() { control_.end_start(); }
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;
  const Cancellation& cancel() const { return *cancel_; }

 private:
  LaunchControl& control_;
  std::shared_ptr<const Cancellation> cancel_;
};

}  // namespace

StartRequest start_request(App& app, bool only_while_wanted) {
  return {app.state().launch_control.stops_begun(), only_while_wanted};
}

Result<StartOutcome> ensure_server_started(App& app) {
  return ensure_server_started(app, start_request(app));
}

Result<StartOutcome> ensure_server_started(App& app, const StartRequest& request) {
  // The start worker, the tray worker and the crash watcher may all get here at
  // once; two launches would race for the port.
  auto& control = app.state().launch_control;
  std::lock_guard lock(control.start_lock());
  // Registered before the request is judged: a stop counted too late to void it
  // finds the cancellation instead.
  const StartScope scope(control);
  if (voided(app, request)) {
    host_log(kStartDropped);
    return StartOutcome::cancelled;
  }
  auto started = start_steps(app, scope.cancel());
  if (scope.cancel().cancelled()) {
    // The stop cleared it before this start may have set it again.
    app.state().engine_wanted.store(false);
    host_log(kStartCancelled);
    return StartOutcome::cancelled;
  }
  if (!started) return fail(started.error());
  return StartOutcome::started;
}

Status wait_for_local_api(App& app, std::chrono::seconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_report = start - 5s;
  int stable = 0;
  std::string problem;
  for (;;) {
    const auto now = Clock::now();
    if (now - start >= timeout) {
      return fail("Timed out waiting for local API (" + std::string(kServerBaseUrl) + "). " +
                  problem + "\nLog: " + log_path());
    }
    if (now - last_report >= kLocalApiReportEvery) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      set_status(app, "Waiting for local API… " + std::to_string(seconds) +
                          "s (PyTorch install can take several minutes)");
      last_report = now;
    }
    // Our server cannot come while another user's holds the port, and that one
    // is asked nothing.
    if (auto other = other_users_server()) return fail(held_by_other_user_text(*other));
    if (check_health()) {
      auto answer = http_get(kSetupUrl, kLocalApiTimeouts);
      if (!answer) {
        problem = answer.error();
        stable = 0;
      } else if (answer->status < 200 || answer->status > 299) {
        problem = "/api/setup returned " + std::to_string(answer->status);
        stable = 0;
      } else if (++stable >= kStableChecks) {
        set_status(app, "Local API is ready.");
        return {};
      } else {
        problem = "setup ok (" + std::to_string(stable) + "/3 stable checks)";
      }
    } else {
      problem = probe_port() ? "port open but health not ready" : "health not ready";
      stable = 0;
    }
    engine_sleep(kLocalApiPause);
  }
}

}  // namespace ov
