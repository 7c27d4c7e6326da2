/*
 * Opens a file for appending and remembers its device and inode, so a later check can tell whether
 * a path still leads to that same file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/log_file.h"

namespace ov {

Result<AppendingFile> AppendingFile::open(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  OwnedHandle fd(::open(path.c_str(), kFlags, 0600));
  // O_CREAT makes the file but no folders, so ENOENT gets one retry; if creating them failed, the
  // second open reports it.
  if (!fd.valid() && errno == ENOENT) {
    (void)create_private_folders(path.parent_path());
    fd = OwnedHandle(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return fail(last_os_error_text());
  struct stat st {};
  // Asks the descriptor, not the path, which may already name another file.
  if (::fstat(fd.native(), &st) != 0) return fail(last_os_error_text());
  AppendingFile file(std::move(fd));
  file.volume_ = static_cast<std::uint64_t>(st.st_dev);
  file.id_ = static_cast<std::uint64_t>(st.st_ino);
  return file;
}

// False also when stat fails, as for a deleted file.
bool AppendingFile::is_at(const std::filesystem::path& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == volume_ &&
         static_cast<std::uint64_t>(st.st_ino) == id_;
}

Status AppendingFile::append(std::string_view bytes) {
  // O_APPEND puts each write at the end as a whole; a partial write (a full
  // disk) is finished by a second one.
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_.native(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written by earlier rounds stay in the file.
      return fail(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace ov
