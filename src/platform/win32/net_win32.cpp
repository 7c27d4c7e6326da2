/*
 * Answers two questions with short-lived IPv4 sockets: whether something accepts connections on a
 * loopback port, and which local address the system would use to reach a remote one. Both start
 * Winsock first and report any failure as a plain false or an empty result, without a reason.
 */
#include <string>

#include "platform/net.h"
#include "platform/win32/winsock_win32.h"

namespace ov {
namespace win32 {

// The static runs WSAStartup once, even when threads arrive together, and a failed start is
// remembered rather than tried again.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace win32

using win32::Socket;

bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  if (!win32::winsock_ready()) return false;
  Socket sock(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.valid()) return false;
  u_long nonblocking = 1;
  // Non-blocking, so connect returns at once and the wait happens in select, where the caller's
  // time-out applies.
  if (::ioctlsocket(sock.get(), FIONBIO, &nonblocking) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // A refused connection shows in the exception set; Windows retries a refused
  // loopback connect for about a second before it says so, which the time-out cuts short.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock.get(), &writable);
  FD_SET(sock.get(), &failed);
  const auto ms = timeout.count();
  // 1500 ms becomes 1 second and 500000 microseconds.
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // Zero means the time ran out, a negative value an error. Windows ignores the first argument.
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
  // A refusal also wakes select, through the failed set, so only the writable set tells that the
  // connection was made.
  return FD_ISSET(sock.get(), &writable) != 0;
}

std::optional<std::string> route_local_ipv4(std::string_view remote_ipv4, std::uint16_t port) {
  if (!win32::winsock_ready()) return std::nullopt;
  Socket sock(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Address and port are both zero here, leaving the choice to the system; connect then settles
  // the address.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = ::htons(port);
  // Only a dotted address passes; a host name is not looked up and gives an empty result. The copy
  // supplies the terminating null that a string_view may lack.
  if (::inet_pton(AF_INET, std::string(remote_ipv4).c_str(), &remote.sin_addr) != 1) {
    return std::nullopt;
  }
  // A UDP connect sends nothing: it only makes the system choose the interface.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace ov
