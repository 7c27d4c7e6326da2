/*
 * Appends, reads and writes whole files through POSIX descriptors. Each function opens its own
 * descriptor in an OwnedHandle, so every return closes it, and reports a failed call as the
 * system's error text. Both writers loop, because write may accept fewer bytes than it was given.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/handle.h"

namespace ov {

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(last_os_error_text());
  // O_APPEND makes each write land at the end as a whole; loop only for the
  // rare partial write (a full disk).
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.native(), bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  OwnedHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    // The size is never asked for; reading goes on until 0, so an empty file gives an empty
    // string.
    const long n = read_some(fd, buf, sizeof buf);
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC drops the old content at the open, even when `bytes` is empty; an error later leaves
  // only what was written so far.
  OwnedHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(last_os_error_text());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.native(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace ov
