#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace ov {
namespace {

// A process stuck in the kernel (a hung network mount) may take long to die;
// the stop goes on without it.
constexpr auto kTreeKillPatience = std::chrono::seconds(2);

std::map<int, std::vector<int>> children_by_parent() {
  std::map<int, std::vector<int>> tree;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const int ppid = std::atoi(stat.c_str() + close + 4);  // " S ppid ..."
    tree[ppid].push_back(std::stoi(name));
  }
  return tree;
}

}  // namespace

std::vector<int> process_descendants(int pid) {
  const auto tree = children_by_parent();
  std::vector<int> out;
  std::vector<int> todo{pid};
  std::set<int> seen{pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    auto it = tree.find(p);
    if (it == tree.end()) continue;
    for (int c : it->second) {
      if (seen.insert(c).second) {
        out.push_back(c);
        todo.push_back(c);
      }
    }
  }
  return out;
}

void kill_process_tree(int pid) {
  if (pid <= 0) return;
  // Freeze the tree first so nothing forks away between the scan and the kill.
  std::set<int> frozen{pid};
  ::kill(pid, SIGSTOP);
  for (int round = 0; round < 8; ++round) {
    bool grew = false;
    for (int p : process_descendants(pid)) {
      if (frozen.insert(p).second) {
        ::kill(p, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  // A SIGSTOP takes effect only when its target leaves the kernel, so a fork
  // under way completes after the scan. Its child is then orphaned by the kill
  // below, and below a guard (a subreaper) it turns up as the stopped root's
  // child: the root goes last, once everything below it is dead.
  for (int p : frozen) {
    if (p != pid) ::kill(p, SIGKILL);
  }
  const auto give_up = std::chrono::steady_clock::now() + kTreeKillPatience;
  for (;;) {
    bool alive = false;
    for (int p : process_descendants(pid)) {
      if (!process_running(p)) continue;
      alive = true;
      ::kill(p, SIGKILL);
    }
    if (!alive || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
}

bool process_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace ov
