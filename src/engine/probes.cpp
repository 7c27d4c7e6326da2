#include "engine/probes.h"

#include <utility>

#include "engine/port_owner.h"
#include "platform/http.h"
#include "platform/net.h"

namespace ov {
namespace {

constexpr std::string_view kHealthMarkers[] = {"model_ready", "\"status\""};

enum class Wait { running, ended, failed };

// A zero-time wait on the record, under the BackendProcess lock.
Wait wait_now(std::optional<ChildProcess>& record, int& code) {
  if (!record) return Wait::failed;
  auto state = record->try_wait();
  if (!state) return Wait::failed;  // the record stays
  if (!state->has_value()) return Wait::running;
  code = **state;
  record.reset();
  return Wait::ended;
}

}  // namespace

bool probe_port() {
  return probe_loopback_port(kEnginePort, kPortProbeTimeout);
}

bool check_health() {
  const HttpTimeouts timeouts{kHealthTimeout, kHealthTimeout, kHealthTimeout, kHealthTimeout};
  auto answer = http_get(kHealthUrl, timeouts);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  for (std::string_view marker : kHealthMarkers) {
    if (answer->body.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::pair<bool, bool> poll_liveness(bool port_was_open) {
  // The poll runs every second. While the port is closed a refused connect is
  // the cheapest look, and the owner is not looked up at all; while it is
  // open, the listener table the owner check reads says so as well, and the
  // connect is made only when the table finds no listener.
  if (!port_was_open && !probe_port()) return {false, false};
  const PortVerdict verdict = port_verdict();
  // Another user's server is not this host's to show, nor to be asked.
  if (verdict.use == PortUse::other_user && !external_mode()) return {false, false};
  if (verdict.use == PortUse::free && port_was_open && !probe_port()) return {false, false};
  return {check_health(), true};
}

bool is_backend_running(App& app) {
  auto& state = app.state();
  return state.backend_process.with([&](std::optional<ChildProcess>& record) {
    int code = 0;
    switch (wait_now(record, code)) {
      case Wait::running:
        return true;
      case Wait::ended:
        // The crash watcher must still see this exit (restart, message).
        state.backend_unclaimed_exit.store({state.servers_stored.load(), code});
        return false;
      case Wait::failed:
        return false;
    }
    return false;
  });
}

std::optional<BackendExit> reap_backend(App& app) {
  auto& state = app.state();
  return state.backend_process.with(
      [&](std::optional<ChildProcess>& record) -> std::optional<BackendExit> {
        if (auto exit = state.backend_unclaimed_exit.take()) return exit;
        int code = 0;
        if (wait_now(record, code) == Wait::ended) {
          return BackendExit{state.servers_stored.load(), code};
        }
        return std::nullopt;
      });
}

void store_backend_process(App& app, ChildProcess child) {
  auto& state = app.state();
  std::optional<ChildProcess> replaced;
  // Numbered under the record's lock, so an exit taken there always carries
  // the number of the record it came from.
  state.backend_process.with([&](std::optional<ChildProcess>& record) {
    replaced = std::exchange(record, std::move(child));
    state.servers_stored.fetch_add(1);
  });
}

}  // namespace ov
