// Runs a piece of a test in a forked child process, for what must not touch the
// test process itself: a crash half-way, resource limits, namespaces, dropped
// privileges. The child reports through its exit code.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace ov::testing {

// The exit code of `body` run in a child, or minus the signal that ended it.
inline int run_forked(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());  // _exit: no destructors, as after a crash
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace ov::testing
