// A socket listening on an ephemeral port: IPv4's loopback address, or IPv6's
// any address (which loopback reaches too). `sock` is invalid when the system
// refused a step.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/handle.h"

namespace ov::testing {

struct Listener {
  explicit Listener(int family = AF_INET) : sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    }
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (!sock.valid() || ::bind(sock.native(), any, len) != 0 || ::listen(sock.native(), 8) != 0 ||
        ::getsockname(sock.native(), any, &len) != 0) {
      sock.reset();
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  OwnedHandle sock;
  std::uint16_t port = 0;
};

}  // namespace ov::testing
