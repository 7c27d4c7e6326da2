// The eleven commands of the panel page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/table.h"

namespace ov {

// The commands, each with its argument list and body.
std::vector<Command> panel_command_list();
// The table the shells dispatch to: panel_command_list() built into a table.
Result<CommandTable> panel_commands();

// Bodies with more than a line of logic, callable on their own.
Json get_panel_state(App& app);
Result<Json> fetch_setup_status();
// The studio's answer to the setup-status request (`status` and the raw body
// bytes) as fetch_setup_status gives it: the parsed body, or the error text.
Result<Json> setup_status_from(int status, std::string_view body);
void start_server(App& app);
void stop_server(App& app);
std::string normalize_locale(std::string_view requested);
Status save_locale(std::string_view requested);

Status complete_welcome(std::string_view model_id);
Status configure_first_run(App& app, const std::string& model_id, const std::string& hf_token);

// POSTs `body` to `url` until it is accepted, refused for good or `deadline`
// has passed; progress goes to the status line when `app` is given.
Result<std::string> post_json_with_retry(App* app, const std::string& url, const Json& body,
                                         std::chrono::seconds deadline);

// The pause before the next attempt: 750 ms × attempt, no longer than what is
// left of the deadline, at least 250 ms and at most 5 s.
std::chrono::milliseconds retry_pause(int attempt, std::chrono::milliseconds left);

}  // namespace ov
