// Finding processes by what they hold or what they are called, for the
// cleanup that frees the studio server's port (POSIX only: Windows frees it
// with its own tools, see port_owners.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

// Ids of the processes holding a TCP socket that listens on {port}, on any
// local address, IPv4 or IPv6. A process whose descriptors the host may not
// read (another user's, without privilege) is not found.
std::vector<int> tcp_listener_pids(std::uint16_t port);

// Ids of the processes whose executable is named one of `names` (exactly; on
// Windows the image name without ".exe"). A program started through a link of
// that name counts too.
std::vector<int> processes_named(std::span<const std::string_view> names);

// The process holding the socket with inode `inode` among its descriptors, or
// 0 when none may be seen (another user's, without privilege). POSIX only.
int socket_holder(unsigned long inode);

// The file name of the process's executable; empty when it may not be read.
std::string executable_name(int pid);

// True when the process runs as the current user (its real user id is ours).
bool process_owned_by_current_user(int pid);

// True when `pid` is the calling process or one of its ancestors: killing its
// tree would end the caller.
bool is_self_or_ancestor(int pid);

}  // namespace ov
