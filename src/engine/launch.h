// Starting the studio server process from a runtime root or a source tree.
#pragma once

#include <chrono>

#include "host/app.h"
#include "platform/cancel.h"
#include "platform/process.h"
#include "platform/result.h"
#include "runtime/resolve.h"

namespace ov {

// A first import of the studio can take minutes on a slow disk; one that has
// not finished in five has hung.
inline constexpr std::chrono::seconds kPreflightTimeout{300};

// Starts the server for `location` with its output pumped into the log. The
// child is contained: it and everything it starts end with the host. Runs the
// import preflight first for a runtime root (blocking, at most 300 s). Once
// `cancel` is raised the preflight is killed, nothing is spawned and no status
// is written; the error text then says only that.
Result<ChildProcess> launch_studio_server(App& app, const RuntimeLocation& location,
                                          const Cancellation& cancel = Cancellation());

}  // namespace ov
