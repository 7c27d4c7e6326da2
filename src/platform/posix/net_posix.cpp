/*
 * Answers two questions about IPv4 by letting the kernel do the work: whether a loopback port
 * accepts a TCP connection, and which local address a route to a remote host would use. Neither
 * sends any payload. Each call works on a socket of its own, so calls share no state.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/handle.h"
#include "platform/net.h"

namespace ov {

bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  OwnedHandle sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.native(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{sock.native(), POLLOUT, 0};
    // The time left is worked out anew on each pass, so an EINTR does not extend the deadline. A
    // negative value would make poll wait forever, hence the floor of 0.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Writable means only that the attempt is over; SO_ERROR tells a completed connection (0) from
    // a refused one.
    if (::getsockopt(sock.native(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    return error == 0;
  }
}

std::optional<std::string> route_local_ipv4(std::string_view remote_ipv4, std::uint16_t port) {
  OwnedHandle sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.native(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(remote_ipv4).c_str(), &remote.sin_addr) != 1) {
    return std::nullopt;
  }
  // Connecting a datagram socket sends nothing: the kernel picks a route and sets the local
  // address that getsockname then reads.
  if (::connect(sock.native(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return std::nullopt;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.native(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace ov
