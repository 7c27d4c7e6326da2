// Removing and renaming whole folder trees, such as an unpacked runtime with a
// Python installation and a model cache inside: long paths, read-only files,
// and files another program holds open for a moment (an antivirus scanner).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace ov {

// Why a removal or a rename failed. `in_use` when another program has a file of
// the tree open (on Windows a sharing violation, a refused access, a folder
// whose entries are still being deleted): that passes once the program lets go.
struct TreeFailure {
  std::string text;
  bool in_use = false;
};
using TreeOutcome = std::expected<void, TreeFailure>;

// Deletes `path` and everything below it, as much as it can when something
// resists. Links are removed, never followed. Nothing at `path` is success. On
// Windows every path is taken in its extended-length form, so entries deeper
// than 260 characters go too, and read-only files are deleted as well.
TreeOutcome remove_tree(const std::filesystem::path& path);

// Renames the folder `from` to `to`, which must not exist.
TreeOutcome rename_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// How long a tree held open by another program is tried again, and the pause
// between the tries.
inline constexpr std::chrono::milliseconds kInUseBudget{5000};
inline constexpr std::chrono::milliseconds kInUsePause{100};

// Sleeps for `pause`, or less once `cancel` is raised; true when raised.
bool pause_unless_cancelled(const Cancellation& cancel, std::chrono::milliseconds pause);

// Runs `step` again while it fails with `in_use`, for at most `budget`; a raised
// `cancel` ends the wait at once. The last outcome.
TreeOutcome retry_while_in_use(const std::function<TreeOutcome()>& step, const Cancellation& cancel,
                               std::chrono::milliseconds budget = kInUseBudget);

// The extended-length form of an absolute Windows path ("\\?\C:\..." or
// "\\?\UNC\server\share\..."). The system takes that form literally, so
// separators become backslashes and "." and ".." are resolved here. A relative
// path, or one in a device form already ("\\?\", "\\.\"), comes back unchanged.
std::wstring extended_length_path(std::wstring_view path);

}  // namespace ov
