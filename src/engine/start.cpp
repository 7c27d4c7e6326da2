#include "engine/start.h"

#include <mutex>
#include <string>

#include "engine/launch.h"
#include "engine/pacing.h"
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

void attach(App& app, std::string_view line) {
  host_log(line);
  app.state().engine_liveness.healthy.store(true);
  app.state().engine_liveness.port_open.store(true);
  set_host_error(app, std::nullopt);
}

bool external_mode() {
  const auto value = env_var("ORVIK_VASK_EXTERNAL");
  if (!value) return false;
  const std::string v = ascii_lower(*value);
  return v == "1" || v == "yes" || v == "true";
}

enum class Busy { attached, ours_starting, reclaimed, still_taken };

// The port is open: wait out a server that is starting, then take the port back.
Busy wait_out_or_reclaim(App& app) {
  for (int pass = 0; pass < kPortBusyPasses; ++pass) {
    if (check_health()) {
      attach(app, "server already listening and healthy — attaching");
      return Busy::attached;
    }
    if (is_backend_running(app)) {
      host_log("port busy but our server process is still starting — waiting");
      set_host_error(app, std::nullopt);
      return Busy::ours_starting;
    }
    engine_sleep(kPortBusyPause);
  }
  set_status(app, "Port " + port() + " is busy — stopping the previous server…");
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
  set_status(app, "Previous server cleared — starting a fresh instance…");
  return Busy::reclaimed;
}

Status launch_fresh(App& app) {
  const auto location = resolve_runtime(app);
  if (!location) {
    return fail("No bundled runtime.zip found. Reinstall Orvik Vask. Log: " + log_path());
  }
  const std::string root = path_text_lossy(location->path);
  set_status(app, location->kind == RuntimeLocation::Kind::runtime_root
                      ? "Starting bundled runtime (" + root + ")…"
                      : "Starting dev runtime from " + root + "…");
  auto child = launch_studio_server(app, *location);
  if (!child) {
    set_host_error(app, child.error());
    return fail(child.error());
  }
  // The child was started contained (the engine job): nothing to assign here.
  app.state().backend_process.set(std::move(*child));
  host_log("server process spawned (not waiting for health)");
  set_host_error(app, std::nullopt);
  // A stop that came during the checks before the spawn found nothing to end;
  // it still wins. A stop from now on finds the record itself.
  if (!app.state().engine_wanted.load()) {
    host_log("server stopped while it was being launched — ending it");
    kill_backend_tree(app);
  }
  return {};
}

}  // namespace

Status ensure_server_started(App& app) {
  // The start worker, the tray worker and the crash watcher may all get here at
  // once; two launches would race for the port.
  static std::mutex serial;
  std::lock_guard lock(serial);
  auto& state = app.state();
  state.engine_wanted.store(true);
  if (state.engine_liveness.healthy.load() || check_health()) {
    attach(app, "server already healthy — attaching");
    return {};
  }
  if (is_backend_running(app)) {
    set_host_error(app, std::nullopt);
    return {};
  }
  if (probe_port()) {
    switch (wait_out_or_reclaim(app)) {
      case Busy::attached:
      case Busy::ours_starting:
        return {};
      case Busy::still_taken:
        return fail(port_in_use_text());
      case Busy::reclaimed:
        break;
    }
  }
  if (external_mode()) {
    host_log("ORVIK_VASK_EXTERNAL=1 — not spawning a backend");
    if (probe_port()) {
      set_host_error(app, std::nullopt);
      return {};
    }
    return fail("ORVIK_VASK_EXTERNAL=1 but nothing is listening on " + std::string(kServerBaseUrl));
  }
  return launch_fresh(app);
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
