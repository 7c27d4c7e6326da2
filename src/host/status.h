// The status line and the last error, as the panel sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"

namespace ov {

inline constexpr std::string_view kBackendStatusEvent = "backend-status";

// Logs `text`, stores it as the status line and pushes it to the page as the
// event backend-status. An empty text is stored as empty, not as none.
void set_status(App& app, std::string_view text);

// Stores the status line only: no log line, no event.
void set_status_line(App& app, std::optional<std::string> text);

std::optional<std::string> get_status_line(App& app);

void set_host_error(App& app, std::optional<std::string> text);

}  // namespace ov
