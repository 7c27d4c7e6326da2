// An owned operating-system handle (a file descriptor here), closed when dropped.
#pragma once

#include <utility>

namespace ov {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(int fd) : fd_(fd) {}
  OwnedHandle(OwnedHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int native() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Asks for a kernel buffer of `bytes` on a pipe, so a fast writer need not wait
// for every read. Best effort: a refusal leaves the pipe as it was.
void request_pipe_buffer(const OwnedHandle& pipe, unsigned long bytes);

// Reads up to `size` bytes; 0 at end of stream, -1 on error.
long read_some(const OwnedHandle& handle, char* buffer, unsigned long size);

}  // namespace ov
