// Ending whatever holds the studio server's port, each system its own way.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov {

// The engine's executable as each system names it.
struct EngineNames {
  std::string_view windows;  // the process name; the image name adds ".exe"
  std::string_view posix;    // the executable of a POSIX-style runtime
};

// Ends every process listening on TCP {port} and every process running the
// engine's executable, each with its tree. Windows runs its own tools, each to
// its end: the PowerShell script, then the command interpreter's (netstat,
// findstr, taskkill). POSIX finds the listeners and the engine's processes of
// the current user itself, and never ends the tree that holds the host.
// Blocks until done; the caller bounds its wait.
void end_port_owners(std::uint16_t port, const EngineNames& names);

}  // namespace ov
