// Internal to the Windows platform files: Winsock, started once per process.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ov::win32 {

// True once WSAStartup has succeeded (it is called on first use).
bool winsock_ready();

// A socket closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.s_;
      o.s_ = INVALID_SOCKET;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  bool valid() const { return s_ != INVALID_SOCKET; }
  SOCKET get() const { return s_; }
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

}  // namespace ov::win32
