// Sockets, for the two things the host asks of the network: whether something
// accepts connections on a loopback port, and which local address the system
// would use to reach the outside.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// True when a TCP connection to 127.0.0.1:{port} is established within
// `timeout`. The connection is closed at once; any error counts as false.
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout);

// The local IPv4 address of the interface the system would route to
// {remote_ipv4}:{port}, found by connecting a UDP socket bound to 0.0.0.0:0
// (a UDP connect sends nothing). None when any step fails.
std::optional<std::string> route_local_ipv4(std::string_view remote_ipv4, std::uint16_t port);

}  // namespace ov
