/*
 * Reads environment variables and process paths, giving no value where the system has none. It
 * also remembers which variables set_library_env added, so that is_library_env can tell them from
 * those that were there before.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/env.h"
#include "platform/text.h"

namespace ov {
namespace {

// Written before any other thread exists, only read after that.
std::vector<std::string>& library_env_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset; for TMPDIR that means /tmp is used.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path temp_dir() {
  if (auto dir = env_var("TMPDIR")) return *dir;
  return "/tmp";
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

void set_library_env(const char* name, const char* value) {
  // A variable already present, even an empty one, keeps its value and is not recorded, so a
  // repeated call adds no duplicate name.
  if (std::getenv(name) != nullptr) return;
  ::setenv(name, value, 0);
  library_env_names().emplace_back(name);
}

bool is_library_env(std::string_view name) {
  const auto& names = library_env_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace ov
