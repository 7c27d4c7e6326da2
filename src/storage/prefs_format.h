// The written forms and read rules of host.json and settings.json, apart from
// any file access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/prefs.h"

namespace ov {

// host.json content: defaults for anything but a clean object (see prefs_format.cpp).
HostPrefs parse_host_prefs(std::string_view text);
// Two members, welcomeCompleted first, two-space indent, no final line end.
std::string host_prefs_text(const HostPrefs& prefs);

// settings.json content; none when it is not UTF-8, not one JSON value or
// nested deeper than kMaxJsonNesting (platform/text.h).
std::optional<nlohmann::json> parse_settings(std::string_view text);
// Keys sorted by byte order at every depth, two-space indent, one final LF.
std::string settings_text(const nlohmann::json& settings);
// `settings` (an object) with each member of `patch` set, replacing whole values; every
// other key is kept. A patch that is not an object changes nothing.
nlohmann::json merged_settings(nlohmann::json settings, const nlohmann::json& patch);

SavedSetup saved_setup_from(const HostPrefs& prefs, const nlohmann::json& settings);

// The name under which a damaged settings file is kept: attempt 0 gives
// "{file}.corrupt-{seconds}", later attempts add "-2", "-3", ...
std::string damaged_copy_name(std::string_view file_name, std::int64_t unix_seconds, int attempt);

}  // namespace ov
