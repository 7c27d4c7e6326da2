#include "storage/prefs.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs_format.h"
#include "storage/token_mask.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using nlohmann::json;

constexpr std::string_view kWriteHostPrefsError = "write host.json: ";
constexpr std::string_view kWriteSettingsError = "write settings.json: ";
constexpr std::string_view kDamagedSettingsKept =
    "settings.json is not a JSON object; kept a copy as ";
constexpr int kDamagedCopyAttempts = 100;
constexpr std::string_view kRemovedStaleFile = "removed stale temporary file ";

Status create_user_data_dir() {
  const fs::path dir = user_data_dir();
  if (auto made = create_private_folders(dir); !made) {
    return fail("create " + path_text_lossy(dir) + ": " + made.error());
  }
  return {};
}

Status with_prefix(std::string_view prefix, Status status) {
  if (!status) return fail(std::string(prefix) + status.error());
  return {};
}

// The studio server's other settings stay recoverable: the unusable content is
// copied under a name of its own (owner-only, as it may hold the token) before
// the file is rewritten. An existing copy is never overwritten.
Status keep_damaged_copy(const fs::path& path, std::string_view bytes) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  for (int attempt = 0; attempt < kDamagedCopyAttempts; ++attempt) {
    const fs::path copy =
        path.parent_path() / damaged_copy_name(path.filename().string(), seconds, attempt);
    auto written = write_new_file(copy, bytes, FileMode::owner_only);
    if (!written) return fail(written.error());
    if (*written) {
      host_log(std::string(kDamagedSettingsKept) + path_text_lossy(copy));
      return {};
    }
  }
  return fail(error_code_text(std::make_error_code(std::errc::file_exists)));
}

// The settings to merge into: an empty object for a missing, unreadable or null
// file; the parsed object otherwise. Anything else is copied aside first.
Result<json> settings_to_merge_into(const fs::path& path) {
  auto raw = read_file(path);
  if (!raw) return json::object();
  auto parsed = parse_settings(*raw);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  if (parsed && parsed->is_null()) return json::object();
  // An empty file holds nothing worth keeping.
  if (!raw->empty()) {
    if (auto kept = keep_damaged_copy(path, *raw); !kept) return fail(kept.error());
  }
  return json::object();
}

}  // namespace

HostPrefs load_host_prefs() {
  auto text = read_file(host_prefs_path());
  if (!text) return {};
  return parse_host_prefs(*text);
}

Status save_host_prefs(const HostPrefs& prefs) {
  if (auto made = create_user_data_dir(); !made) return made;
  return with_prefix(
      kWriteHostPrefsError,
      write_file_replacing(host_prefs_path(), host_prefs_text(prefs), FileMode::private_data));
}

json load_settings() {
  auto text = read_file(settings_path());
  if (!text) return json::object();
  json settings = parse_settings(*text).value_or(json::object());
  // The studio reads its token from here and may print it: mask it from now on.
  if (const auto token = settings.find("hf_token");
      settings.is_object() && token != settings.end() && token->is_string())
    remember_hub_token(token->get_ref<const std::string&>());
  return settings;
}

Status merge_settings(const json& patch) {
  if (auto made = create_user_data_dir(); !made) return made;
  const fs::path path = settings_path();
  auto current = settings_to_merge_into(path);
  if (!current) return fail(std::string(kWriteSettingsError) + current.error());
  const json merged = merged_settings(std::move(*current), patch);
  // Owner-only: the file holds the hub token in clear text for the studio server.
  return with_prefix(kWriteSettingsError,
                     write_file_replacing(path, settings_text(merged), FileMode::owner_only));
}

void remove_stale_staged_files() {
  for (const fs::path& target : {host_prefs_path(), settings_path()}) {
    for (const fs::path& stale : stale_staged_files(target)) {
      std::error_code ec;
      if (fs::remove(stale, ec)) host_log(std::string(kRemovedStaleFile) + path_text_lossy(stale));
    }
  }
}

SavedSetup load_saved_setup() {
  const HostPrefs prefs = load_host_prefs();
  return saved_setup_from(prefs, load_settings());
}

}  // namespace ov
