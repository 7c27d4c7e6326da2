/*
 * Closes owned descriptors, sizes pipe buffers and reads past signal interruptions.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace ov {

void OwnedHandle::reset() {
  if (h_ >= 0) ::close(h_);
  h_ = kNone;
}

// The size is only a request: when the kernel refuses it, the pipe keeps its present buffer.
void request_pipe_buffer(const OwnedHandle& pipe, unsigned long bytes) {
  (void)::fcntl(pipe.native(), F_SETPIPE_SZ, static_cast<int>(bytes));
}

long read_some(const OwnedHandle& handle, char* buffer, unsigned long size) {
  for (;;) {
    const ssize_t n = ::read(handle.native(), buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace ov
