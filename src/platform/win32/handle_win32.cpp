#include <windows.h>

#include "platform/handle.h"

namespace ov {

void OwnedHandle::reset() {
  if (h_ != kNone) ::CloseHandle(h_);
  h_ = kNone;
}

// A Windows pipe's buffer is fixed when it is created (see process_win32.cpp).
void request_pipe_buffer(const OwnedHandle&, unsigned long) {}

long read_some(const OwnedHandle& handle, char* buffer, unsigned long size) {
  DWORD got = 0;
  if (::ReadFile(handle.native(), buffer, size, &got, nullptr)) return static_cast<long>(got);
  // The writer closed its end: the end of the stream, not an error.
  if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
  return -1;
}

}  // namespace ov
