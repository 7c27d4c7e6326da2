#include "commands/panel.h"
#include "engine/port_owner.h"
#include "engine/probes.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "engine/tray_label.h"
#include "host/status.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "storage/log.h"
#include "storage/prefs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSetupUrl = "http://127.0.0.1:8787/api/setup";

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

void start_worker(App& app, const StartRequest& request) {
  auto started = ensure_server_started(app, request);
  if (!started) {
    host_log("start_server worker failed: " + started.error());
    set_host_error(app, started.error());
    set_status_line(app, std::nullopt);
  } else if (*started == StartOutcome::started) {
    set_host_error(app, std::nullopt);
    // A status the launch left behind is not replaced.
    app.state().status_line.with([](std::optional<std::string>& line) {
      if (!line || line->empty()) line = "Server process started.";
    });
  }
  // Cancelled: the stop that cancelled it reports, and nothing here writes over that.
  // The start ends only once its outcome is in place: a panel that sees it no
  // longer starting sees its error or its status with it.
  app.state().engine_starting = false;
  request_tray_relabel(app);
}

void stop_worker(App& app) {
  force_stop_engine(app);
  set_host_error(app, std::nullopt);
  // Another user's program on the port is not a stop that failed: this host's
  // own server is gone, and that one is not its to end.
  if (probe_port() && port_verdict().use != PortUse::other_user) {
    set_host_error(app,
                   "Port 8787 is still accepting connections after stop. Close any other Orvik "
                   "Vask / Python windows, then try again.");
  } else {
    set_status_line(app, "Server stopped.");
  }
  // As with a start: over only once its outcome is in place.
  app.state().engine_stopping = false;
  request_tray_relabel(app);
}

}  // namespace

Json get_panel_state(App& app) {
  const SavedSetup setup = load_saved_setup();
  auto& s = app.state();
  const bool alive = is_backend_running(app);
  const bool starting = s.engine_starting;
  const bool stopping = s.engine_stopping;
  const bool configuring = s.configure_state.busy;
  const bool healthy = s.engine_liveness.healthy;
  const bool port_open = s.engine_liveness.port_open;
  Json state;
  state["running"] = alive || healthy || port_open || starting;
  state["healthy"] = healthy;
  state["starting"] = starting;
  state["stopping"] = stopping;
  state["configuring"] = configuring;
  state["welcomeCompleted"] = setup.welcome_completed;
  state["modelId"] = optional_text(setup.model_id);
  state["lastError"] = optional_text(s.host_error.get());
  state["statusMessage"] = optional_text(s.status_line.get());
  return state;
}

Result<Json> fetch_setup_status() {
  // A new client per call: no connection outlives it. The whole request is
  // bounded too: a server feeding its answer a byte at a time, each within the
  // read time-out, would otherwise hold the panel's command for good.
  if (auto other = other_users_server())
    return fail("GET /api/setup: not sent, " + held_by_other_user_note(*other));
  auto response = http_get(kSetupUrl, {2s, 3s, 3s, 8s});
  if (!response) return fail("GET /api/setup: " + response.error());
  return setup_status_from(response->status, response->body);
}

Result<Json> setup_status_from(int status, std::string_view body) {
  if (status >= 400) return fail("GET /api/setup: HTTP status " + std::to_string(status));
  // The answer goes on to the page as text: nesting beyond reason would overflow the stack there.
  if (json_nesting_exceeds(body, kMaxJsonNesting))
    return fail("parse setup json: nested deeper than " + std::to_string(kMaxJsonNesting) +
                " levels");
  // The body is read as text: invalid UTF-8 becomes U+FFFD rather than an error.
  try {
    return Json::parse(utf8_lossy(body));
  } catch (const Json::exception& e) {
    return fail(std::string("parse setup json: ") + e.what());
  }
}

void start_server(App& app) {
  host_log("---- start_server ----");
  auto& s = app.state();
  // Another user's healthy server is not ready for this host: the start worker
  // says whose it is.
  if (!other_users_server() && (s.engine_liveness.healthy || check_health())) {
    s.engine_starting = false;
    s.engine_liveness.healthy = true;
    s.engine_liveness.port_open = true;
    set_host_error(app, std::nullopt);
    set_status_line(app, "Server ready.");
    request_tray_relabel(app);
    return;
  }
  if (is_backend_running(app)) {
    set_host_error(app, std::nullopt);
    set_status_line(app, "Server process is running…");
    return;
  }
  if (s.engine_starting.exchange(true)) {
    host_log("start_server: already in progress");
    return;
  }
  set_host_error(app, std::nullopt);
  set_status_line(app, "Starting local server (unpack may take a few minutes)…");
  // Asked for here, so a Stop chosen after this Start always cancels it.
  spawn_detached(
      [handle = app.handle(), request = start_request(app)] { start_worker(*handle, request); });
}

void stop_server(App& app) {
  host_log("---- stop_server ----");
  if (app.state().engine_stopping.exchange(true)) {
    host_log("stop_server: already in progress");
    return;
  }
  set_host_error(app, std::nullopt);
  set_status_line(app, "Stopping studio server…");
  spawn_detached([handle = app.handle()] { stop_worker(*handle); });
}

std::string normalize_locale(std::string_view requested) {
  const bool ja =
      requested.size() == 2 && (requested[0] | 0x20) == 'j' && (requested[1] | 0x20) == 'a';
  return ja ? "ja" : "en";
}

Status save_locale(std::string_view requested) {
  return merge_settings(nlohmann::json{{"locale", normalize_locale(requested)}});
}

}  // namespace ov
