// Making a studio server available on 127.0.0.1:8787, and waiting for its API.
#pragma once

#include <chrono>

#include "host/app.h"
#include "platform/result.h"

namespace ov {

// Attaches to a healthy server, leaves our own starting server alone, reclaims
// the port from a stray listener, honours ORVIK_VASK_EXTERNAL, and otherwise
// finds the runtime and launches the server (not waiting for its health).
// Leaves EngineWanted true. Calls are serialised: a caller that waited for
// another finds that one's server through the same steps.
Status ensure_server_started(App& app);

// Waits until the health check passes and GET /api/setup answers 2xx three
// times in a row, 500 ms apart; fails only by time-out.
Status wait_for_local_api(App& app, std::chrono::seconds timeout);

}  // namespace ov
