/*
 * Finds processes by reading /proc. A port leads to socket inodes in the TCP tables, and from
 * there to the processes whose descriptors link to those sockets; a program name is matched
 * against each process's executable and short name. Further checks tell whose a process is and
 * whether it is among this one's ancestors. Nothing is cached, so a returned id may have ended by
 * the time it is used.
 */
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/process_find.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The kernel keeps 15 bytes of a process name.
constexpr size_t kCommLength = 15;

std::vector<int> all_pids() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Socket inodes of TCP listeners on `port` from /proc/net/tcp or tcp6.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& out) {
  constexpr std::string_view kListen = "0A";
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListen) continue;
    unsigned long local_port = 0;
    // The port is hexadecimal: a local address ending in ":1F90" gives 8080.
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    if (std::from_chars(first, last, local_port, 16).ec != std::errc()) continue;
    if (local_port == port && inode != "0") {
      // Spelled exactly as the descriptor links in /proc read, so holds_any can compare whole
      // strings.
      out.insert("socket:[" + inode + "]");
    }
  }
}

bool holds_any(int pid, const std::set<std::string>& sockets) {
  std::error_code ec;
  // When the folder cannot be opened, as for another user's process without privileges, the loop
  // has nothing to visit and the answer is false.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && sockets.contains(target.string())) return true;
  }
  return false;
}

int parent_of(int pid) {
  const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  // The name in parentheses may itself hold ")", so the last one counts. In "42 (a) b) S 7 1" the
  // parent id starts four characters after it, giving 7. The 0 for unreadable input ends the climb
  // in is_self_or_ancestor.
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return std::atoi(stat.c_str() + close + 4);
}

}  // namespace

std::string executable_name(int pid) {
  std::error_code ec;
  std::string exe =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file has been unlinked; without the cut, a program
  // replaced while it runs would no longer match its name.
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Gives the first holder met, though several processes may share a socket; 0 means none was
// visible.
int socket_holder(unsigned long inode) {
  const std::set<std::string> socket{"socket:[" + std::to_string(inode) + "]"};
  for (int pid : all_pids()) {
    if (holds_any(pid, socket)) return pid;
  }
  return 0;
}

std::vector<int> tcp_listener_pids(std::uint16_t port) {
  std::set<std::string> sockets;
  listening_inodes("/proc/net/tcp", port, sockets);
  listening_inodes("/proc/net/tcp6", port, sockets);
  std::vector<int> pids;
  if (sockets.empty()) return pids;
  for (int pid : all_pids()) {
    if (holds_any(pid, sockets)) pids.push_back(pid);
  }
  return pids;
}

std::vector<int> processes_named(std::span<const std::string_view> names) {
  std::vector<int> pids;
  for (int pid : all_pids()) {
    const std::string exe = executable_name(pid);
    // A link to an interpreter resolves to the interpreter; the process name
    // still carries the name it was started by.
    const std::string comm = first_line("/proc/" + std::to_string(pid) + "/comm");
    for (std::string_view name : names) {
      if (exe == name || (!comm.empty() && comm == name.substr(0, kCommLength))) {
        pids.push_back(pid);
        // One match is enough: a process fitting two of the names is listed once.
        break;
      }
    }
  }
  return pids;
}

bool process_owned_by_current_user(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream ids(line.substr(4));
      long real = -1;
      // The first number on this line is the real uid, the one getuid returns.
      ids >> real;
      return real == static_cast<long>(::getuid());
    }
  }
  return false;
}

bool is_self_or_ancestor(int pid) {
  // Starts at this process, so its own id counts too.
  for (int p = static_cast<int>(::getpid()); p > 0; p = parent_of(p)) {
    if (p == pid) return true;
  }
  return false;
}

}  // namespace ov
