#include <poll.h>

#include <system_error>
#include <thread>

#include "platform/result.h"
#include "platform/tree.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

TreeOutcome failure(const std::error_code& ec) {
  // Nothing holds a file on POSIX; a folder refilled while it is emptied (or a
  // busy mount point) is the one case another try may pass.
  const bool in_use =
      ec == std::errc::directory_not_empty || ec == std::errc::device_or_resource_busy;
  return std::unexpected(TreeFailure{error_code_text(ec), in_use});
}

}  // namespace

bool pause_unless_cancelled(const Cancellation& cancel, std::chrono::milliseconds pause) {
  if (cancel.cancelled()) return true;
  if (!cancel.wake_handle().valid()) {
    std::this_thread::sleep_for(pause);
    return cancel.cancelled();
  }
  pollfd fd{cancel.wake_handle().native(), POLLIN, 0};
  (void)::poll(&fd, 1, static_cast<int>(pause.count()));
  return cancel.cancelled();
}

TreeOutcome remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return failure(ec);
  return {};
}

TreeOutcome rename_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // rename(2) would replace an empty folder at `to`; the contract is a new name.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found)
    return failure(std::make_error_code(std::errc::file_exists));
  fs::rename(from, to, ec);
  if (ec) return failure(ec);
  return {};
}

}  // namespace ov
