/*
 * Closes an owned descriptor at most once and reads from one, retrying when a signal interrupts
 * the read.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace ov {

void OwnedHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long read_some(const OwnedHandle& handle, char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t n = ::read(handle.native(), buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace ov
