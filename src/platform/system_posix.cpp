/*
 * Answers the host's questions about folders, path text and memory on Linux, keeping no state
 * between calls; a failed lookup gives an empty optional, not an error message.
 */
#include <sys/sysinfo.h>

#include "platform/env.h"
#include "platform/system.h"
#include "platform/text.h"

namespace ov {

std::optional<std::filesystem::path> default_user_data_parent() {
  if (auto xdg = env_var("XDG_DATA_HOME")) {
    std::filesystem::path p(*xdg);
    // A relative value falls through to HOME, as if unset.
    if (p.is_absolute()) return p;
  }
  if (auto home = env_var("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path resource_dir_for_exe(const std::filesystem::path& exe) {
  const auto dir = exe.parent_path();
  if (dir.filename() == "bin") {
    auto installed = dir.parent_path() / "share" / "orvik-vask";
    std::error_code ec;
    // With `ec` a failed check reads as false instead of throwing, so a build tree's own "bin"
    // folder is returned below.
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return dir;
}

std::optional<std::filesystem::path> default_resource_dir() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return resource_dir_for_exe(*exe);
}

bool model_cache_needs_ascii_path() {
  return false;
}

std::string path_text_lossy(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

std::optional<std::uint64_t> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // totalram counts units of mem_unit bytes; widening first keeps the product from overflowing
  // where long is 32 bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace ov
