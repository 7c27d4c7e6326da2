// The status line and the last error, as the panel sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/app.h"
#include "platform/cancel.h"

namespace ov {

inline constexpr std::string_view kBackendStatusEvent = "backend-status";

// Logs `text`, stores it as the status line and pushes it to the page as the
// event backend-status. An empty text is stored as empty, not as none.
void set_status(App& app, std::string_view text);

// Stores the status line only: no log line, no event.
void set_status_line(App& app, std::optional<std::string> text);

std::optional<std::string> get_status_line(App& app);

void set_host_error(App& app, std::optional<std::string> text);

// As above, unless `cancel` has been raised: what a start writes must not
// replace what the stop that cancelled it reports. The test and the write
// happen under the text's lock, so a stop that raises it later writes last.
void set_status(App& app, std::string_view text, const Cancellation& cancel);
void set_host_error(App& app, std::optional<std::string> text, const Cancellation& cancel);

// From now on a log that cannot be written is shown as the status line (the
// log itself says so on standard error).
void show_log_failures_in_status(App& app);

}  // namespace ov
