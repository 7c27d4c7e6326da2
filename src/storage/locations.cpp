#include "storage/locations.h"

#include "platform/env.h"
#include "platform/system.h"
#include "storage/log.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

void create_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

}  // namespace

fs::path user_data_dir() {
  // An empty value counts too, and as a relative path it names the working
  // folder; spelt "." because the file-system calls refuse an empty path.
  if (auto dir = env_var("ORVIK_VASK_USER_DATA")) return dir->empty() ? "." : path_from_utf8(*dir);
  if (auto local = env_var("LOCALAPPDATA")) return path_from_utf8(*local) / "OrvikVask";
  if (auto dir = default_user_data_parent()) return *dir / "OrvikVask";
  return temp_dir() / "orvik-vask";
}

fs::path host_prefs_path() {
  return user_data_dir() / "host.json";
}
fs::path settings_path() {
  return user_data_dir() / "settings.json";
}
fs::path backend_log_path() {
  return user_data_dir() / "logs" / "backend.log";
}
fs::path runtime_dir() {
  return user_data_dir() / "runtime";
}

fs::path data_dir() {
  fs::path dir = user_data_dir() / "data";
  create_quietly(dir);
  return dir;
}

std::optional<std::string> model_cache_relocation(std::string_view candidate,
                                                  const std::optional<std::string>& system_drive) {
  bool ascii = true;
  for (char c : candidate) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::nullopt;
  return system_drive.value_or("C:") + "\\OrvikVask\\hf-cache";
}

fs::path hf_cache_dir() {
  fs::path candidate = user_data_dir() / "hf-cache";
  if (model_cache_needs_ascii_path()) {
    if (auto moved = model_cache_relocation(path_text_lossy(candidate), env_var("SYSTEMDRIVE"))) {
      create_quietly(path_from_utf8(*moved));
      host_log("HF_HOME fallback (non-ASCII user-data path): " + path_text_lossy(candidate) +
               " → " + *moved);
      return path_from_utf8(*moved);
    }
  }
  create_quietly(candidate);
  return candidate;
}

}  // namespace ov
