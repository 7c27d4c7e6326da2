// Making a studio server available on 127.0.0.1:8787, and waiting for its API.
#pragma once

#include <chrono>
#include <cstdint>

#include "host/app.h"
#include "platform/result.h"

namespace ov {

// What became of a start: a server is there (launched, ours still starting, or
// one that answers), or a stop came first and nothing is left of the start.
enum class StartOutcome { started, cancelled };

// A start as it was asked for: a stop begun after that voids it, also while it
// still waits for an earlier start to finish.
struct StartRequest {
  std::uint64_t stops_seen = 0;
  // The crash watcher's restart: void as well once the engine is no longer
  // wanted, or a quit or a stop is under way.
  bool only_while_wanted = false;
};

StartRequest start_request(App& app, bool only_while_wanted = false);

// Fails at once when another user's program holds the port (outside
// ORVIK_VASK_EXTERNAL): nothing is sent to it, stopped or waited for.
// Otherwise attaches to a healthy server, leaves our own starting server alone, reclaims
// the port from a stray listener, honours ORVIK_VASK_EXTERNAL, and otherwise
// finds the runtime and launches the server (not waiting for its health).
// Leaves EngineWanted true unless cancelled. Calls are serialised: a caller that
// waited for another finds that one's server through the same steps. A stop
// cancels it at any step: its unpack tool or import check is killed, nothing is
// spawned, and it writes no status or error after the stop began.
Result<StartOutcome> ensure_server_started(App& app, const StartRequest& request);
// The same, asked for now.
Result<StartOutcome> ensure_server_started(App& app);

// Waits until the health check passes and GET /api/setup answers 2xx three
// times in a row, 500 ms apart; fails only by time-out.
Status wait_for_local_api(App& app, std::chrono::seconds timeout);

}  // namespace ov
