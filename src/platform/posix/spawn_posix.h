// Internal to the POSIX process layer: the plan a child follows between fork
// and exec, and the ways a child is created.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace ov::detail {

// Everything the child needs, prepared before the clone: between clone and exec
// a copy of a threaded program makes raw system calls alone (sys_posix.h).
struct ChildPlan {
  std::string program;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  std::string working_dir;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: inherit
  bool below_normal = false;
  int error_fd = -1;  // write end: errno of a failed start, closed by a successful exec

  // Contained children only: each stage between the host and the server
  // (contain_posix.cpp) rewrites these for the stage it starts below itself.
  bool die_with_parent = false;
  int parent_pidfd = -1;    // the parent, for the check after PR_SET_PDEATHSIG
  pid_t parent_pid = 0;     // the expected getppid() after PR_SET_PDEATHSIG, or 0
  int go_fd = -1;           // read end: the parent has finished its set-up
  int go_write_fd = -1;     // our copy of the write end, closed so a dead parent reads as EOF
  bool guard_only = false;  // the keeper skips the namespaces
  int report_fd = -1;       // write end: how a stage reports to the one above it
  int report_read_fd = -1;  // the reader's end, closed by the writer
};

// Waits until the parent has finished setting the child up; false when the
// parent gave up or died first. Closes the child's copies of the go pipe.
bool await_go(ChildPlan& plan);

// After PR_SET_PDEATHSIG: false when the parent died before it took effect.
bool parent_alive(const ChildPlan& plan);

// Sets up the child's process state from the plan and executes the program.
// Never returns: on failure the errno goes to plan.error_fd and the child exits 127.
[[noreturn]] void child_exec(ChildPlan& plan);

// Ends a cloned child that has not executed a program: the raw system call, so
// that nothing hooked on _exit runs in what is only a copy of the host (a
// sanitizer would run its exit checks there, on the host's state).
[[noreturn]] void exit_now(int code);

// fork() with clone flags; the child runs straight into `child_body`.
// Returns the pid, or -1 with errno set.
pid_t clone_into(unsigned long flags, ChildPlan& plan, void (*child_body)(ChildPlan&));

struct SpawnOutcome {
  pid_t pid = -1;
  int error = 0;  // errno when pid is -1
  Containment containment = Containment::none;
  ContainmentDetail detail;
};

// What the keeper tells the host once the server runs, in one write.
struct KeeperReport {
  Containment design = Containment::none;
  ContainmentDetail detail;
};

// Starts the child the way LaunchOptions::contained promises (contain_posix.cpp).
SpawnOutcome spawn_contained(ChildPlan& plan);

// The process between the host and a contained server (keeper_posix.cpp). It
// writes a KeeperReport to plan.report_fd once the server runs.
[[noreturn]] void keeper_body(ChildPlan& plan);

}  // namespace ov::detail
