#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win32/spawn_win32.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using win32::owned;

// A stuck taskkill must not hold up a stop for long.
constexpr DWORD kTaskkillWaitMs = 5000;

struct Entry {
  DWORD pid;
  DWORD parent;
};

std::vector<Entry> snapshot() {
  std::vector<Entry> out;
  OwnedHandle snap = owned(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.native(), &e); ok; ok = ::Process32NextW(snap.native(), &e))
    out.push_back({e.th32ProcessID, e.th32ParentProcessID});
  return out;
}

// Creation time, to tell a real child from a process that inherited a parent id
// the system has since given to someone else. 0 when unknown.
ULONGLONG created_at(DWORD pid) {
  OwnedHandle h = owned(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!h.valid() || !::GetProcessTimes(h.native(), &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void terminate(DWORD pid) {
  OwnedHandle h = owned(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (h.valid()) ::TerminateProcess(h.native(), 1);
}

// `taskkill /PID {pid} /T /F`, without a console window, its output dropped.
void run_taskkill(int pid) {
  LaunchOptions o;
  o.program = "taskkill";
  o.args = {"/PID", std::to_string(pid), "/T", "/F"};
  o.stdin_mode = InputMode::closed;
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  auto child = start_process(o);
  if (!child) return;
  for (DWORD waited = 0; waited < kTaskkillWaitMs; waited += 50) {
    auto state = child->try_wait();
    if (!state || state->has_value()) return;
    ::Sleep(50);
  }
  (void)child->kill();
}

}  // namespace

std::vector<int> process_descendants(int pid) {
  const auto all = snapshot();
  std::map<DWORD, std::vector<DWORD>> children;
  for (const auto& e : all) {
    if (e.pid != e.parent) children[e.parent].push_back(e.pid);
  }
  std::vector<int> out;
  std::vector<DWORD> todo{static_cast<DWORD>(pid)};
  std::set<DWORD> seen{static_cast<DWORD>(pid)};
  while (!todo.empty()) {
    const DWORD p = todo.back();
    todo.pop_back();
    const ULONGLONG parent_time = created_at(p);
    for (DWORD c : children[p]) {
      if (!seen.insert(c).second) continue;
      const ULONGLONG child_time = created_at(c);
      if (parent_time != 0 && child_time != 0 && child_time < parent_time) continue;
      out.push_back(static_cast<int>(c));
      todo.push_back(c);
    }
  }
  return out;
}

void kill_process_tree(int pid) {
  if (pid <= 0) return;
  // Held open for the whole kill, so the id cannot pass to another process
  // before taskkill has run.
  OwnedHandle pin = owned(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  win32::terminate_job_of(static_cast<DWORD>(pid));
  for (int round = 0; round < 4; ++round) {
    const auto below = process_descendants(pid);
    if (below.empty()) break;
    for (int p : below) terminate(static_cast<DWORD>(p));
  }
  terminate(static_cast<DWORD>(pid));
  run_taskkill(pid);
}

bool process_running(int pid) {
  OwnedHandle h = owned(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return h.valid() && ::WaitForSingleObject(h.native(), 0) == WAIT_TIMEOUT;
}

}  // namespace ov
