#include <string>

#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/process_find.h"

namespace ov {
namespace {

// Whose trees the cleanup may kill: the current user's processes only (as on
// Windows without elevation), and never one whose tree holds this host.
bool may_kill(int pid) {
  return process_owned_by_current_user(pid) && !is_self_or_ancestor(pid);
}

}  // namespace

void end_port_owners(std::uint16_t port, const EngineNames& names) {
  for (int pid : tcp_listener_pids(port)) {
    if (may_kill(pid)) kill_process_tree(pid);
  }
  const std::string_view both[] = {names.windows, names.posix};
  for (int pid : processes_named(both)) {
    if (may_kill(pid)) kill_process_tree(pid);
  }
  // A listener that survived (a socket shared with a process outside the trees
  // just killed): its tree once more.
  for (int pid : tcp_listener_pids(port)) {
    if (may_kill(pid)) kill_process_tree(pid);
  }
}

}  // namespace ov
