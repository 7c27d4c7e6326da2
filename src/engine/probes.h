// The small probes that supervision rests on: is the studio server's port
// accepting, is the server healthy, and has our own server process ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "host/app.h"

namespace ov {

inline constexpr std::uint16_t kEnginePort = 8787;
inline constexpr std::string_view kServerBaseUrl = "http://127.0.0.1:8787";
inline constexpr std::string_view kHealthUrl = "http://127.0.0.1:8787/api/health";
inline constexpr std::chrono::milliseconds kPortProbeTimeout{350};
inline constexpr std::chrono::milliseconds kHealthTimeout{450};

// True when a TCP connection to 127.0.0.1:8787 is established within 350 ms.
bool probe_port();

// True when GET /api/health answers 2xx within 450 ms (the whole request) with a
// body containing "model_ready" or "\"status\"".
bool check_health();

// (healthy, port_open); the health check is asked only when the port is open.
// Both false while another user's program holds the port (outside external mode).
// `port_was_open` is the last poll's answer: only how the port is looked at
// depends on it, never the result.
std::pair<bool, bool> poll_liveness(bool port_was_open = false);

// True while the process in BackendProcess runs. A process found ended is
// removed (its handles closed) and its exit kept for the crash watcher.
bool is_backend_running(App& app);

// The exit of our server once it ended: one the status queries already
// removed, else the record's own when it has ended now (the record is then
// removed). None while it runs, without a record, or when the wait fails.
std::optional<BackendExit> reap_backend(App& app);

// Stores a newly launched server in BackendProcess as the next numbered one,
// discarding the previous record.
void store_backend_process(App& app, ChildProcess child);

}  // namespace ov
