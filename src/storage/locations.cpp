#include "storage/locations.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/system.h"
#include "storage/log.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

void create_quietly(const fs::path& dir) {
  (void)create_private_folders(dir);
}

enum class Rule { override_var, local_app_data, user_default, temp };

struct DataDirChoice {
  fs::path path;
  Rule rule;
};

DataDirChoice choose_user_data_dir() {
  // An empty value counts too, and as a relative path it names the working
  // folder; spelt "." because the file-system calls refuse an empty path.
  if (auto dir = env_var("ORVIK_VASK_USER_DATA")) {
    return {dir->empty() ? "." : path_from_utf8(*dir), Rule::override_var};
  }
  if (auto local = env_var("LOCALAPPDATA")) {
    return {path_from_utf8(*local) / "OrvikVask", Rule::local_app_data};
  }
  if (auto dir = default_user_data_parent()) return {*dir / "OrvikVask", Rule::user_default};
  return {temp_dir() / temp_user_data_name(current_user_id()), Rule::temp};
}

std::string refused_text(const fs::path& dir) {
  return "data folder " + path_text_lossy(dir) +
         " belongs to another user — set HOME or ORVIK_VASK_USER_DATA to a folder of your own";
}

}  // namespace

fs::path user_data_dir() {
  return choose_user_data_dir().path;
}

std::string temp_user_data_name(std::optional<unsigned> uid) {
  return uid ? "orvik-vask-" + std::to_string(*uid) : "orvik-vask";
}

Status prepare_user_data_dir() {
  const DataDirChoice choice = choose_user_data_dir();
  const std::string where = path_text_lossy(choice.path);
  const auto made = create_private_folders(choice.path);
  const auto uid = current_user_id();
  // Windows: the folder under LOCALAPPDATA or the per-user temporary folder is private already.
  if (!uid) return made ? Status() : fail("create " + where + ": " + made.error());
  auto facts = folder_facts(choice.path);
  if (!facts) return fail(where + ": " + facts.error());
  const bool ours = facts->kind == FolderFacts::Kind::folder && facts->owner == *uid;
  // Checked before the creation's outcome: a link or a file planted there fails it too.
  if (choice.rule == Rule::temp && facts->kind != FolderFacts::Kind::missing && !ours) {
    return fail(refused_text(choice.path));
  }
  if (!made) return fail("create " + where + ": " + made.error());
  // A folder named by ORVIK_VASK_USER_DATA is the user's choice, modes included;
  // the default one was made readable by all by earlier versions.
  constexpr unsigned kGroupOrOthers = 0077;
  if (ours && choice.rule != Rule::override_var && (facts->mode & kGroupOrOthers) != 0) {
    std::error_code ec;
    fs::permissions(choice.path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(where + ": " + error_code_text(ec));
  }
  return {};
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
