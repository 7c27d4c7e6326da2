// Who listens on a TCP port of this machine where a connection to 127.0.0.1
// would arrive: this user's program, another user's, or one the system does
// not name. The host must not attach to, stop, wait on or send anything to a
// server another user runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ov {

enum class ListenerOwner { current_user, other_user, unknown };

struct PortListener {
  ListenerOwner owner = ListenerOwner::unknown;
  std::string user;     // the owner's account name, else its id; empty when not told
  int pid = 0;          // 0 when the system does not tell
  std::string program;  // the executable's file name; empty when not told
};

// One listening socket of the system's TCP table.
struct TcpListenerRow {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;
  int pid = 0;  // where the table gives one; 0 when it does not
};

// True when a connection to 127.0.0.1 on the row's port may reach it: bound to
// a loopback or the unspecified address (IPv4, IPv6 or IPv4-mapped).
bool receives_loopback(const TcpListenerRow& row);

// The listeners on `port` in a table that names each socket's process, with
// each process's owner from `owner_of` (asked only for a real process id: a
// row without one is a listener of unknown owner).
std::vector<PortListener> listeners_from_table(
    std::span<const TcpListenerRow> rows, std::uint16_t port,
    const std::function<PortListener(int pid)>& owner_of);

// Windows: the owner of process `pid` as a table row's is judged (its token's
// user against ours; a process we may not look into is another user's).
PortListener process_owner(int pid);

// Every listener on TCP `port` (IPv4 and IPv6) that a connection to 127.0.0.1
// may reach, with its owner. Empty when nothing listens there or the system's
// table cannot be read.
std::vector<PortListener> port_listeners(std::uint16_t port);

}  // namespace ov
