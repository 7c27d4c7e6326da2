#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/env.h"
#include "platform/text.h"

namespace ov {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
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

}  // namespace ov
