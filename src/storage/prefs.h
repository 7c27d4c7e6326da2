// The host's own preferences (host.json) and the studio server's settings file
// (settings.json), which the host edits without disturbing the keys it does not
// know. Readers never fail: a missing or damaged file reads as the defaults.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

// Model hub access tokens begin with these three bytes (compared case-sensitively).
inline constexpr std::string_view kHubTokenPrefix = "hf_";

struct HostPrefs {
  bool welcome_completed = false;
  std::optional<std::string> model_id;
};

// What the panel learns of a previous run: both files combined.
struct SavedSetup {
  bool welcome_completed;
  std::optional<std::string> model_id;
  bool has_token;
  std::optional<std::string> hf_token;
  std::optional<std::string> locale;
};

// Compact JSON with the keys welcomeCompleted, modelId, hasToken, hfToken, locale in this order.
std::string saved_setup_json(const SavedSetup& setup);

HostPrefs load_host_prefs();
Status save_host_prefs(const HostPrefs& prefs);

// The parsed content of settings.json, whatever its top level; an empty object
// when it is missing, unreadable or not JSON.
nlohmann::json load_settings();

// Sets each member of `patch` in settings.json, replacing whole values; every
// other key is kept. A file that holds no JSON object is copied aside first.
Status merge_settings(const nlohmann::json& patch);

SavedSetup load_saved_setup();

// Removes the temporary files that writes of host.json and settings.json left
// when their process ended between staging and renaming (they may hold the
// token), logging each; those of a live writer stay.
void remove_stale_staged_files();

}  // namespace ov
