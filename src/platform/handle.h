// An owned operating-system handle (a file descriptor on POSIX, a HANDLE on
// Windows), closed when dropped.
#pragma once

#include <utility>

namespace ov {

class OwnedHandle {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE; "none" is always nullptr, never INVALID_HANDLE_VALUE
  static constexpr Native kNone = nullptr;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif

  OwnedHandle() = default;
  explicit OwnedHandle(Native h) : h_(h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, kNone);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    reset();
  }

  bool valid() const {
    return h_ != kNone;
  }
  Native native() const {
    return h_;
  }
  Native release() {
    return std::exchange(h_, kNone);
  }
  void reset();

 private:
  Native h_ = kNone;
};

// Asks for a kernel buffer of `bytes` on a pipe, so a fast writer need not wait
// for every read. Best effort: a refusal leaves the pipe as it was.
void request_pipe_buffer(const OwnedHandle& pipe, unsigned long bytes);

// Reads up to `size` bytes; 0 at end of stream, -1 on error.
long read_some(const OwnedHandle& handle, char* buffer, unsigned long size);

}  // namespace ov
