// The processes between the host and a contained server (see contain_posix.cpp
// for the designs). Each is a copy of the multi-threaded host made by clone
// that never executes a program, so it makes raw system calls alone
// (sys_posix.h): no allocation, no locks, no stdio, no library wrappers.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/posix/spawn_posix.h"
#include "platform/posix/sys_posix.h"

namespace ov::detail {
namespace {

// The first word the init sends its keeper: the server runs. Anything else is
// the RefusedStep the system refused, followed by its errno.
constexpr int kServerRuns = static_cast<int>(RefusedStep::none);

bool relayed(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

// Every stage starts with all signals blocked (the spawner's mask); these are
// the ones it waits for (sys::wait_signal). A namespace's PID 1 receives a signal
// only when it is blocked or handled, so the init must not unblock them.
constexpr sys::SignalSet kWatched = sys::signal_bit(SIGCHLD) | sys::signal_bit(SIGUSR1) |
                                    sys::signal_bit(SIGTERM) | sys::signal_bit(SIGINT) |
                                    sys::signal_bit(SIGHUP);

bool read_int(int fd, int& value) {
  int got = 0;
  ssize_t n;
  do {
    n = sys::read(fd, &got, sizeof got);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof got) return false;
  value = got;
  return true;
}

void write_int(int fd, int value) {
  (void)sys::write(fd, &value, sizeof value);
}

int reap(pid_t pid) {
  int status = 0;
  while (sys::wait(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// ---- tree and exit handling ----

// The fixed head of a getdents64 record; the name follows it.
struct LinuxDirent64Head {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
};
constexpr long kDirentNameOffset = offsetof(LinuxDirent64Head, d_type) + 1;

// Appends the decimal `n` to `out` (no allocation, no locale).
char* put_number(char* out, long n) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) *out++ = digits[--len];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

long parse_number(const char* s) {
  long n = 0;
  if (*s < '0' || *s > '9') return -1;
  for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
  return *s == '\0' ? n : -1;
}

// The parent pid from /proc/{pid}/stat, or -1.
long parent_of(long pid) {
  char path[48];
  *put_text(put_number(put_text(path, "/proc/"), pid), "/stat") = '\0';
  const int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = sys::read(fd, buf, sizeof buf - 1);
  sys::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* close = nullptr;
  for (const char* p = buf; *p; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  long ppid = 0;
  for (const char* p = close + 4; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
  return ppid;
}

void kill_children_of(pid_t self) {
  const int dir = sys::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(LinuxDirent64Head) char buf[8192];
  for (;;) {
    const long n = sys::read_directory(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64Head*>(buf + off);
      const long pid = parse_number(buf + off + kDirentNameOffset);
      off += d->d_reclen;
      if (pid > 0 && parent_of(pid) == self) sys::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  sys::close(dir);
}

// Kills the guard's children; their orphans then become its children (it is a
// subreaper) and are killed in the next round, until none is left.
void end_tree(pid_t self) {
  for (;;) {
    kill_children_of(self);
    pid_t r;
    while ((r = sys::wait(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    sys::sleep_for({0, 5'000'000});
  }
}

// Ends the keeper the way the server ended, so the host reads the server's code.
[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) exit_now(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  sys::set_limit(RLIMIT_CORE, {0, 0});  // a core of the keeper would be a copy of the host
  sys::set_default_action(sig);
  sys::set_signal_mask(SIG_UNBLOCK, sys::signal_bit(sig));
  sys::kill(sys::getpid(), sig);
  exit_now(128 + sig);
}

void close_from(unsigned first, unsigned last) {
  if (first > last || sys::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 4096; ++fd) sys::close(static_cast<int>(fd));
}

// A stage is a copy of the host: its copies of the host's pipe ends would keep
// other readers from ever seeing end of stream. Only `keep` stays (moved above
// the standard streams if needed); its number is returned.
int detach_from_host_descriptors(int keep) {
  if (keep >= 0 && keep < 3) keep = sys::fcntl(keep, F_DUPFD_CLOEXEC, 3);
  const int null_fd = sys::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    sys::dup2(null_fd, 0);
    sys::dup2(null_fd, 1);
    sys::dup2(null_fd, 2);
  }
  if (keep < 0) {
    close_from(3, ~0U);
  } else {
    close_from(3, static_cast<unsigned>(keep) - 1);
    close_from(static_cast<unsigned>(keep) + 1, ~0U);
  }
  return keep;
}

// ---- the init: PID 1 of the server's namespaces ----

// Mounts of this namespace stop flowing back to the host first (slave, so a
// drive the host mounts later still reaches the server); then a proc of the
// new PID namespace covers the host's, and the server's pid and /proc agree.
// Returns the refused step, with its errno in `error`.
RefusedStep mount_own_proc(int& error) {
  if (sys::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE) != 0) {
    error = errno;
    return RefusedStep::private_mounts;
  }
  if (sys::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC) != 0) {
    error = errno;
    return RefusedStep::proc_mount;
  }
  return RefusedStep::none;
}

// Starts the server, reaps every orphan of the namespace, passes termination
// signals on, and hands the server's wait status to the keeper: a PID 1 cannot
// die of an uncaught signal, so the keeper ends the way the server did. The
// init's own exit then ends whatever the server left in the namespace.
[[noreturn]] void init_body(ChildPlan& plan) {
  sys::close(plan.report_read_fd);
  if (!await_go(plan)) exit_now(127);
  sys::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!parent_alive(plan)) exit_now(127);
  sys::set_name("ov-init");
  int error = 0;
  if (const RefusedStep refused = mount_own_proc(error); refused != RefusedStep::none) {
    const int word[2] = {static_cast<int>(refused), error};
    (void)sys::write(plan.report_fd, word, sizeof word);
    exit_now(127);
  }
  // The namespace dies with the init, so the server needs no death signal.
  plan.die_with_parent = false;
  plan.parent_pidfd = -1;
  plan.parent_pid = 0;
  const pid_t server = clone_into(0, plan, child_exec);
  if (server < 0) {
    write_int(plan.error_fd, errno);
    exit_now(127);
  }
  write_int(plan.report_fd, kServerRuns);
  const int keeper = detach_from_host_descriptors(plan.report_fd);
  for (;;) {
    const int sig = sys::wait_signal(kWatched);
    if (relayed(sig)) {
      sys::kill(server, sig);
      continue;
    }
    int status = 0;
    pid_t r;
    while ((r = sys::wait(-1, &status, WNOHANG)) > 0) {
      if (r != server) continue;
      write_int(keeper, status);
      exit_now(0);
    }
  }
}

// ---- the keeper ----

// What runs below the keeper.
struct Below {
  pid_t pid = -1;  // the init or the server; -1 when the start failed (the host has the errno)
  Containment design = Containment::guard;
  int status_fd = -1;        // the init's report of the server's wait status
  bool fall_back = false;    // the system refused the namespaces: fall back to the guard
  ContainmentDetail detail;  // for the host's log
};

Below refused(RefusedStep step, int error, bool user_namespace = false) {
  return {.fall_back = true,
          .detail = {.user_namespace = user_namespace, .refused = step, .refused_error = error}};
}

bool write_file(const char* path, const char* text, size_t len) {
  const int fd = sys::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sys::write(fd, text, len) == static_cast<ssize_t>(len);
  sys::close(fd);
  return ok;
}

bool write_proc_file(pid_t pid, const char* name, const char* text, size_t len) {
  char path[64];
  *put_text(put_text(put_number(put_text(path, "/proc/"), pid), "/"), name) = '\0';
  return write_file(path, text, len);
}

// Maps our own ids, so files the server writes stay ours; without the map the
// server could not create a file at all.
bool map_own_ids(pid_t pid) {
  char uid_map[48], gid_map[48];
  char* u = put_number(uid_map, sys::getuid());
  u = put_number(put_text(u, " "), sys::getuid());
  u = put_text(u, " 1");
  char* g = put_number(gid_map, sys::getgid());
  g = put_number(put_text(g, " "), sys::getgid());
  g = put_text(g, " 1");
  return write_proc_file(pid, "setgroups", "deny", 4) &&
         write_proc_file(pid, "uid_map", uid_map, static_cast<size_t>(u - uid_map)) &&
         write_proc_file(pid, "gid_map", gid_map, static_cast<size_t>(g - gid_map));
}

void discard(pid_t pid) {
  sys::kill(pid, SIGKILL);
  (void)reap(pid);
}

// Root (or CAP_SYS_ADMIN) creates the namespaces directly; a user needs a user
// namespace around them. On a refusal `detail` says which step and why.
pid_t clone_init(ChildPlan& plan, ContainmentDetail& detail) {
  const pid_t init = clone_into(CLONE_NEWPID | CLONE_NEWNS, plan, init_body);
  if (init >= 0) return init;
  detail.user_namespace = true;
  const pid_t user_init = clone_into(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS, plan, init_body);
  if (user_init < 0) {
    detail.refused = RefusedStep::user_namespace;
    detail.refused_error = errno;
    return -1;
  }
  if (map_own_ids(user_init)) return user_init;
  detail.refused = RefusedStep::id_map;
  detail.refused_error = errno;
  discard(user_init);
  return -1;
}

Below start_init(ChildPlan& plan) {
  int report[2], go[2];
  if (sys::pipe2(report, O_CLOEXEC) != 0) return refused(RefusedStep::set_up, errno);
  if (sys::pipe2(go, O_CLOEXEC) != 0) {
    const int error = errno;
    sys::close(report[0]);
    sys::close(report[1]);
    return refused(RefusedStep::set_up, error);
  }
  // getppid() reads 0 across the namespace border: the init checks on us by pidfd.
  const int self = static_cast<int>(sys::pidfd_open(sys::getpid()));
  plan.parent_pidfd = self;
  plan.parent_pid = 0;
  plan.go_fd = go[0];
  plan.go_write_fd = go[1];
  plan.report_fd = report[1];
  plan.report_read_fd = report[0];
  ContainmentDetail detail;
  const pid_t init = clone_init(plan, detail);
  if (init >= 0) (void)sys::write(go[1], "g", 1);
  sys::close(go[0]);
  sys::close(go[1]);
  sys::close(report[1]);
  if (self >= 0) sys::close(self);
  int outcome = kServerRuns;
  const bool heard = init >= 0 && read_int(report[0], outcome);
  if (heard && outcome == kServerRuns) {
    return {init, Containment::pid_namespace, report[0], false, detail};
  }
  int error = 0;
  if (heard) (void)read_int(report[0], error);
  sys::close(report[0]);
  if (init < 0) return {.fall_back = true, .detail = detail};
  (void)reap(init);
  // An init that ended without a word could not start the server and has
  // already told the host why; one that reported a refused step is replaced.
  if (heard) return refused(static_cast<RefusedStep>(outcome), error, detail.user_namespace);
  return {-1, Containment::pid_namespace, -1, false, detail};
}

// The fallback: the keeper becomes a subreaper and the server's own parent.
// In a process group of its own, so a SIGKILL to the host's group (a terminal,
// a supervisor) leaves the guard to end the tree.
Below start_guarded_server(ChildPlan& plan, const ContainmentDetail& why) {
  sys::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sys::new_process_group();
  plan.go_fd = plan.go_write_fd = -1;
  plan.parent_pidfd = -1;
  plan.parent_pid = sys::getpid();
  plan.die_with_parent = true;
  const pid_t server = clone_into(0, plan, child_exec);
  if (server < 0) write_int(plan.error_fd, errno);
  return {server, Containment::guard, -1, false, why};
}

[[noreturn]] void keep(pid_t host, const Below& below) {
  const int status_fd = detach_from_host_descriptors(below.status_fd);
  const pid_t self = sys::getpid();
  for (;;) {
    const int sig = sys::wait_signal(kWatched);
    if (relayed(sig)) {
      sys::kill(below.pid, sig);
      continue;
    }
    if (sig == SIGUSR1 && sys::getppid() != host) {
      // The host died. Below an init, the init's own death signal (ours) ends the namespace.
      if (below.design == Containment::guard) end_tree(self);
      exit_now(128 + SIGKILL);
    }
    int status = 0;
    pid_t r;
    while ((r = sys::wait(-1, &status, WNOHANG)) > 0) {
      if (r != below.pid) continue;
      if (below.design == Containment::guard) end_tree(self);
      // The init's word is the server's status; without it (the init was
      // killed) the init's own status stands.
      if (status_fd >= 0) (void)read_int(status_fd, status);
      exit_like(status);
    }
  }
}

}  // namespace

void keeper_body(ChildPlan& plan) {
  const int to_host = plan.report_fd;
  sys::close(plan.report_read_fd);
  if (!await_go(plan)) exit_now(127);
  const pid_t host = plan.parent_pid;
  sys::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (!parent_alive(plan)) exit_now(127);
  sys::set_name("ov-keeper");
  Below below = refused(RefusedStep::skipped, 0);
  if (!plan.guard_only) below = start_init(plan);
  if (below.fall_back) below = start_guarded_server(plan, below.detail);
  const KeeperReport report{below.design, below.detail};
  (void)sys::write(to_host, &report, sizeof report);
  if (below.pid < 0) exit_now(127);
  keep(host, below);
}

}  // namespace ov::detail
