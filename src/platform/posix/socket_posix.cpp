/*
 * Wraps IPv4 stream sockets in objects that own their descriptor, with -1 meaning none. Moving an
 * object takes the descriptor and leaves -1 behind, so one destructor closes it. A listener hands
 * out connections from accept until shut_down makes that call fail; the descriptor itself stays
 * open until the listener is destroyed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/socket.h"

namespace ov {
namespace {

int fd_of(std::intptr_t s) {
  return static_cast<int>(s);
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : s_(std::exchange(other.s_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    // The old descriptor has to be closed before it is overwritten, or it would leak.
    if (s_ >= 0) ::close(fd_of(s_));
    s_ = std::exchange(other.s_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (s_ >= 0) ::close(fd_of(s_));
}

long TcpConnection::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(s_), buffer, size, 0);
    // 0 means the peer ended its stream. A time-out from set_read_timeout arrives as -1 with errno
    // EAGAIN, not as 0.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool TcpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default
    // ends the process; with it, send fails with EPIPE.
    const ssize_t n = ::send(fd_of(s_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier rounds may already have sent part of the data, so false does not mean that nothing
      // went out.
      return false;
    }
    // send may take only part: if it accepts 4 of 10 bytes, the next round starts at the fifth.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TcpConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 µs. Zero switches the time-out off, so reads block without
  // limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_of(s_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<TcpListener> TcpListener::listen(std::uint16_t port, Scope scope) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error_text());
  // Owned from here on, so the error returns below close the descriptor; the error text is built
  // before that close can change errno.
  TcpListener listener(fd, 0);
  // A port whose last user's connections linger in TIME_WAIT can be taken again at once.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(scope == Scope::loopback ? INADDR_LOOPBACK : INADDR_ANY);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port; getsockname writes the chosen one into addr, from
  // where it reaches port_.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(last_os_error_text());
  }
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : s_(other.s_.exchange(-1)), port_(other.port_) {}

TcpListener::~TcpListener() {
  if (const auto s = s_.exchange(-1); s >= 0) ::close(fd_of(s));
}

Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_of(s_.load()), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpConnection(fd);
    // ECONNABORTED concerns one client that left before it was accepted, so the listener goes on
    // to the next.
    if (errno != EINTR && errno != ECONNABORTED) return fail(last_os_error_text());
  }
}

// Leaves s_ set and the descriptor open: closing it here could let its number be reused while
// another thread is still in accept.
void TcpListener::shut_down() {
  // Shutting a listening socket down wakes a thread blocked in accept on Linux.
  ::shutdown(fd_of(s_.load()), SHUT_RDWR);
}

Result<TcpConnection> connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error_text());
  TcpConnection conn(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(last_os_error_text());
  return conn;
}

}  // namespace ov
