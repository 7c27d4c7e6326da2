/*
 * Blocking IPv4 TCP over Winsock, in which each object owns one socket and closes it when
 * destroyed. A listener is bound and listening once it is created, and its accept loop hands out
 * connections until another thread shuts it down. Connections come from there or from a connect to
 * this machine's loopback address, and both kinds read and write alike. The listener's socket
 * value is exchanged atomically, so that shutting down and destruction close it once between them.
 */
#include "platform/socket.h"

#include <algorithm>
#include <utility>

#include "platform/win32/winsock_win32.h"

namespace ov {
namespace {

SOCKET sock_of(std::intptr_t s) {
  return static_cast<SOCKET>(s);
}

// Marks an object that owns no socket. INVALID_SOCKET has all bits set, so it casts to this same
// value.
constexpr std::intptr_t kNone = -1;

std::string socket_error_text() {
  return os_error_text(::WSAGetLastError());
}

}  // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : s_(std::exchange(other.s_, kNone)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  // Without this test a self-move would close the socket and then keep its dead handle.
  if (this != &other) {
    if (s_ != kNone) ::closesocket(sock_of(s_));
    s_ = std::exchange(other.s_, kNone);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (s_ != kNone) ::closesocket(sock_of(s_));
}

// Returns 0 once the peer has closed its sending side, and -1 on an error or an expired read
// timeout. The size is capped because recv takes an int.
long TcpConnection::read(char* buffer, std::size_t size) {
  const int n =
      ::recv(sock_of(s_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// One send may take only part of the bytes, so the rest is offered again. On false, some may
// already have gone out.
bool TcpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ::send(sock_of(s_), bytes.data(),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TcpConnection::set_read_timeout(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(sock_of(s_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

Result<TcpListener> TcpListener::listen(std::uint16_t port, Scope scope) {
  if (!win32::winsock_ready()) return fail(socket_error_text());
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(socket_error_text());
  // Owns the socket from here on, so each failure below closes it, after the error text has been
  // read.
  TcpListener listener(static_cast<std::intptr_t>(s), 0);
  // No other program may bind the same port beside us (Windows' SO_REUSEADDR would let it).
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(scope == Scope::loopback ? INADDR_LOOPBACK : INADDR_ANY);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(socket_error_text());
  }
  // For port 0 the system picks a free port, and getsockname has written it into addr.
  listener.port_ = ::ntohs(addr.sin_port);
  return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : s_(other.s_.exchange(kNone)), port_(other.port_) {}

TcpListener::~TcpListener() {
  shut_down();
}

Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    const std::intptr_t listening = s_.load();
    if (listening == kNone) return fail(os_error_text(WSAENOTSOCK));
    const SOCKET s = ::accept(sock_of(listening), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Accepted sockets take the listener's attributes, but not the no-inherit flag.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return TcpConnection(static_cast<std::intptr_t>(s));
    }
    // A client that reset its connection while still queued says nothing about the listener: wait
    // for the next one.
    if (::WSAGetLastError() != WSAECONNRESET) return fail(socket_error_text());
  }
}

void TcpListener::shut_down() {
  // Closing the socket wakes a thread blocked in accept on Windows.
  if (const auto s = s_.exchange(kNone); s != kNone) ::closesocket(sock_of(s));
}

Result<TcpConnection> connect_loopback(std::uint16_t port) {
  if (!win32::winsock_ready()) return fail(socket_error_text());
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(socket_error_text());
  TcpConnection conn(static_cast<std::intptr_t>(s));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(socket_error_text());
  return conn;
}

}  // namespace ov
