#include "platform/posix/spawn_posix.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>

#include "platform/posix/sys_posix.h"

namespace ov::detail {
namespace {

[[noreturn]] void fail_child(const ChildPlan& plan, int err) {
  (void)sys::write(plan.error_fd, &err, sizeof err);
  exit_now(127);
}

// Standard streams first go above 2, so that redirecting one cannot overwrite
// the source of another (a host started with 0-2 closed hands out low numbers).
int lift(int fd) {
  if (fd < 0) return fd;
  const int high = sys::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return high < 0 ? fd : high;
}

// Descriptors the host opened without FD_CLOEXEC (by libraries, say) must not
// leak into the server: a leaked listening socket or pipe end outlives the host.
void mark_inherited_descriptors_cloexec() {
  if (sys::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 4096; ++fd) sys::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A signal the host ignores (SIGPIPE, typically) would stay ignored across exec.
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) sys::set_default_action(sig);
  sys::set_signal_mask(SIG_SETMASK, 0);
}

}  // namespace

bool await_go(ChildPlan& plan) {
  if (plan.go_fd < 0) return true;
  sys::close(plan.go_write_fd);
  char c;
  ssize_t n;
  do {
    n = sys::read(plan.go_fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  sys::close(plan.go_fd);
  plan.go_fd = plan.go_write_fd = -1;
  return n == 1;
}

bool parent_alive(const ChildPlan& plan) {
  if (plan.parent_pidfd >= 0) {
    pollfd p{plan.parent_pidfd, POLLIN, 0};
    if (sys::poll(&p, 1, 0) != 0) return false;
  }
  return plan.parent_pid <= 0 || sys::getppid() == plan.parent_pid;
}

void child_exec(ChildPlan& plan) {
  if (!await_go(plan)) exit_now(127);
  if (plan.die_with_parent) {
    sys::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!parent_alive(plan)) exit_now(127);
  }
  if (int current = 0; plan.below_normal && sys::nice_value(current) == 0) {
    sys::set_nice_value(current + 5);
  }
  if (!plan.working_dir.empty() && sys::chdir(plan.working_dir.c_str()) != 0) {
    fail_child(plan, errno);
  }
  const int in = lift(plan.stdin_fd), out = lift(plan.stdout_fd), err = lift(plan.stderr_fd);
  if ((in >= 0 && sys::dup2(in, 0) < 0) || (out >= 0 && sys::dup2(out, 1) < 0) ||
      (err >= 0 && sys::dup2(err, 2) < 0)) {
    fail_child(plan, errno);
  }
  mark_inherited_descriptors_cloexec();
  reset_signals();
  sys::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  fail_child(plan, errno);
}

void exit_now(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

pid_t clone_into(unsigned long flags, ChildPlan& plan, void (*child_body)(ChildPlan&)) {
  // The raw system call, not fork(): glibc's fork takes no namespace flags.
  const long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    child_body(plan);
    exit_now(127);
  }
  return static_cast<pid_t>(pid);
}

}  // namespace ov::detail
