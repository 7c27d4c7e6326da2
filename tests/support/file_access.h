// Who may read a file, asked the way each system keeps it.
#pragma once

#include <filesystem>

namespace ov::testing {

// Only the current user may open it: mode 0600, or a protected DACL that
// grants the current user alone.
bool owner_only(const std::filesystem::path& p);

// Opened up as any new file of the user's would be: mode 0644 less the umask,
// or the folder's inherited DACL.
bool shared_access(const std::filesystem::path& p);

}  // namespace ov::testing
