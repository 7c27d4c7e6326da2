// Stopping the studio server: our own process with its whole tree, then
// whatever still holds port 8787, then a bounded wait for the port to close.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "host/app.h"

namespace ov {

inline constexpr std::chrono::seconds kTreeKillWait{5};
inline constexpr std::chrono::seconds kChildExitWait{2};
inline constexpr std::chrono::seconds kPortCleanupDeadline{8};
inline constexpr std::string_view kPortCleanupLabel = "port cleanup";

// Kills the process in BackendProcess with its process tree and removes the
// record. Holds the BackendProcess lock for at most 5 s of tree kill and 2 s of
// waiting for the process to end; whatever is slower finishes on its own.
void kill_backend_tree(App& app);

// Kills every process of this user listening on TCP 8787 and every one named
// like the engine's executable, each with its tree; waits for that at most 8 s.
void free_port();

// The full stop: clears EngineWanted, cancels a start in progress (waiting up to
// 2 s for it to end), kills our tree, frees the port, waits up to 5 s for it to
// close (not at all once another user's program is found holding it), updates
// EngineLiveness, logs the outcome, relabels the tray.
void force_stop_engine(App& app);

// Runs `task` on a new thread and waits until it finishes or `deadline` passes;
// then logs "{label} still running after {ms}ms — continuing without waiting"
// and returns false, leaving the thread to finish on its own.
bool run_with_deadline(std::string_view label, std::chrono::milliseconds deadline,
                       std::function<void()> task);

}  // namespace ov
