// Contained children: the POSIX form of a kill-on-close job object.
//
// Preferred: the child is PID 1 of a new PID namespace and gets SIGKILL when
// the host dies (PR_SET_PDEATHSIG). When PID 1 of a namespace dies, the kernel
// kills every other process in it, including those that left the session with
// setsid, so nothing of the tree survives. Root may create the namespace
// directly; a user needs a user namespace around it.
//
// Fallback, where namespaces are refused (container seccomp profiles, distros
// that restrict user namespaces): a guard process, forked from the host without
// exec, becomes a child subreaper and starts the server. Orphans of the tree
// are reparented to the guard, so it can end all of them, generation by
// generation, when the server ends or when the host dies.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "platform/posix/spawn_posix.h"
#include "platform/threads.h"

namespace ov {
namespace detail {
namespace {

std::atomic<bool> guard_only{false};

// PR_SET_PDEATHSIG fires when the *thread* that created the child ends, not the
// process. Short-lived workers launch the server, so contained children are
// created on this one thread, which lives as long as the host.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to process end
    return *s;
  }
  SpawnOutcome run(std::function<SpawnOutcome()> job) {
    std::packaged_task<SpawnOutcome()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    spawn_detached([this] { loop(); });
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<SpawnOutcome()>> queue_;
};

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void release(int go_write_fd) {
  (void)!::write(go_write_fd, "g", 1);
}

void discard(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ---- the guard (runs in a forked copy of the host: async-signal-safe calls only) ----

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

long parse_number(const char* s) {
  long n = 0;
  if (*s < '0' || *s > '9') return -1;
  for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
  return *s == '\0' ? n : -1;
}

// The parent pid from /proc/{pid}/stat, or -1.
long parent_of(long pid) {
  char path[48] = "/proc/";
  char* end = put_number(path + 6, pid);
  const char tail[] = "/stat";
  for (char c : tail) *end++ = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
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
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(LinuxDirent64Head) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64Head*>(buf + off);
      const long pid = parse_number(buf + off + kDirentNameOffset);
      off += d->d_reclen;
      if (pid > 0 && parent_of(pid) == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

// Kills the guard's children; their orphans then become its children (it is a
// subreaper) and are killed in the next round, until none is left.
void end_tree(pid_t self) {
  for (;;) {
    kill_children_of(self);
    pid_t r;
    while ((r = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (r < 0 && errno == ECHILD) return;
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Ends the guard the way the server ended, so the host reads the server's code.
[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};  // a core of the guard would be a copy of the host
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

void detach_from_host_descriptors() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  if (::close_range(3, ~0U, 0) == 0) return;
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
}

void guard_body(ChildPlan& plan) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  if (plan.go_fd >= 0) {
    ::close(plan.go_write_fd);
    char c;
    if (::read(plan.go_fd, &c, 1) != 1) ::_exit(127);
  }
  const pid_t host = plan.parent_pid;
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != host) ::_exit(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_NAME, "ov-guard");
  const pid_t self = ::getpid();

  plan.go_fd = -1;
  plan.parent_pidfd = -1;
  plan.parent_pid = self;
  plan.die_with_parent = true;
  const pid_t server = clone_into(0, plan, child_exec);
  if (server < 0) {
    const int err = errno;
    (void)!::write(plan.error_fd, &err, sizeof err);
    ::_exit(127);
  }
  // The guard is a copy of the host: its copies of the host's pipe ends would
  // keep other readers from ever seeing end of stream.
  detach_from_host_descriptors();

  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&watched, &info);
    if (sig == SIGUSR1 && ::getppid() != host) {
      end_tree(self);
      ::_exit(128 + SIGKILL);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (r == server) {
        end_tree(self);
        exit_like(status);
      }
    }
  }
}

// ---- the namespace designs ----

SpawnOutcome spawn_in_namespace(ChildPlan& plan) {
  // Root (or CAP_SYS_ADMIN) creates the PID namespace directly.
  pid_t pid = clone_into(CLONE_NEWPID, plan, child_exec);
  if (pid >= 0) {
    release(plan.go_write_fd);
    return {pid, 0, Containment::pid_namespace};
  }
  pid = clone_into(CLONE_NEWUSER | CLONE_NEWPID, plan, child_exec);
  if (pid < 0) return {-1, errno, Containment::none};
  // Map our own ids so files the server writes stay ours; without the map the
  // server could not create a file at all, so a refused map means falling back.
  const std::string proc = "/proc/" + std::to_string(pid);
  const bool mapped = write_file(proc + "/setgroups", "deny") &&
                      write_file(proc + "/uid_map", std::to_string(::getuid()) + " " +
                                                        std::to_string(::getuid()) + " 1") &&
                      write_file(proc + "/gid_map", std::to_string(::getgid()) + " " +
                                                        std::to_string(::getgid()) + " 1");
  if (!mapped) {
    discard(pid);
    return {-1, EPERM, Containment::none};
  }
  release(plan.go_write_fd);
  return {pid, 0, Containment::pid_namespace};
}

SpawnOutcome spawn_under_guard(ChildPlan& plan) {
  plan.parent_pid = ::getpid();
  const pid_t pid = clone_into(0, plan, guard_body);
  if (pid < 0) return {-1, errno, Containment::none};
  release(plan.go_write_fd);
  return {pid, 0, Containment::guard};
}

}  // namespace

SpawnOutcome spawn_contained(ChildPlan& plan) {
  return Spawner::instance().run([&plan] {
    if (!guard_only.load()) {
      if (auto outcome = spawn_in_namespace(plan); outcome.pid >= 0) return outcome;
    }
    return spawn_under_guard(plan);
  });
}

}  // namespace detail

void force_guard_containment_for_testing(bool on) {
  detail::guard_only.store(on);
}

}  // namespace ov
