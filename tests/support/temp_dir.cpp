/*
 * Puts back what a test changed when its helpers go out of scope: the temporary folder is deleted
 * and touched variables get their earlier values. Errors during folder removal go to an error
 * code, since a destructor must not throw.
 */
#include "support/temp_dir.h"

namespace ov::testing {

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes a test made so the folder can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator advances, so a locked folder is opened up before the walk steps
    // into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put_env(name, value);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  // Has to come before the change, or the new value would be saved as the old one.
  remember(name);
  put_env(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  put_env(name, std::nullopt);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value is kept: going from 1 to 2 to 3 still restores 1.
  if (!saved_.contains(name)) saved_[name] = raw_env(name);
}

}  // namespace ov::testing
