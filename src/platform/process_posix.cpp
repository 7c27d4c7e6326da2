#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"

extern char** environ;

namespace ov {
namespace {

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

Result<std::pair<OwnedHandle, OwnedHandle>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  return std::pair{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
}

// PATH search in the parent, so the child only has to execve.
Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string name = program.string();
  if (name.empty()) return fail(os_error_text(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const std::string path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int first_error = ENOENT;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(os_error_text(first_error));
}

std::vector<std::string> build_environment(const LaunchOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : options.env) {
    const std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, prepared before the fork: between fork and exec
// only async-signal-safe calls are allowed in a threaded program.
struct ChildPlan {
  std::string program;
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
  std::string working_dir;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: inherit
  bool below_normal = false;
  bool die_with_parent = false;
  int parent_pidfd = -1;
  int go_fd = -1;        // read end: the parent has finished the namespace set-up
  int go_write_fd = -1;  // our copy of the write end, closed so a dead parent reads as EOF
  int error_fd = -1;     // write end: errno of a failed exec
};

[[noreturn]] void child_exec(const ChildPlan& plan) {
  int err = 0;
  if (plan.go_fd >= 0) {
    ::close(plan.go_write_fd);
    char c;
    if (::read(plan.go_fd, &c, 1) != 1) ::_exit(127);  // the parent gave up or died
  }
  if (plan.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (plan.parent_pidfd >= 0) {
      pollfd p{plan.parent_pidfd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) ::_exit(127);
    }
  }
  if (plan.below_normal) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, current + 5);
  }
  if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) {
    err = errno;
  }
  if (err == 0) {
    if ((plan.stdin_fd >= 0 && ::dup2(plan.stdin_fd, 0) < 0) ||
        (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, 1) < 0) ||
        (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, 2) < 0)) {
      err = errno;
    }
  }
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    err = errno;
  }
  (void)!::write(plan.error_fd, &err, sizeof err);
  ::_exit(127);
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// fork() with namespace flags. Runs the child straight into child_exec.
pid_t clone_child(unsigned long flags, const ChildPlan& plan) {
  const long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) child_exec(plan);
  return static_cast<pid_t>(pid);
}

// A contained child gets PR_SET_PDEATHSIG, which fires when the *thread* that
// created it ends, not the process. Short-lived workers launch the server, so
// contained children are created on this one thread that lives as long as the host.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to process end
    return *s;
  }
  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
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
    std::thread([this] { loop(); }).detach();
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
  std::deque<std::packaged_task<pid_t()>> queue_;
};

// Starts a contained child: PID 1 of a new PID namespace (so the kernel kills
// every process in it, setsid or not, when it dies), killed itself when the host
// dies. Root may create the namespace directly; a user needs a user namespace
// around it. Without either, the child still dies with the host, but its own
// children do not.
pid_t clone_contained(ChildPlan& plan, int go_write_fd) {
  pid_t pid = clone_child(CLONE_NEWPID, plan);
  if (pid >= 0) {
    (void)!::write(go_write_fd, "g", 1);
    return pid;
  }
  pid = clone_child(CLONE_NEWUSER | CLONE_NEWPID, plan);
  if (pid >= 0) {
    // Map our own ids so files the server writes stay ours.
    const std::string proc = "/proc/" + std::to_string(pid);
    write_file(proc + "/setgroups", "deny");
    write_file(proc + "/uid_map",
               std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1");
    write_file(proc + "/gid_map",
               std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1");
    (void)!::write(go_write_fd, "g", 1);
    return pid;
  }
  pid = clone_child(0, plan);
  if (pid >= 0) (void)!::write(go_write_fd, "g", 1);
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::map<int, std::vector<int>> children_by_parent() {
  std::map<int, std::vector<int>> tree;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After the command name: " S ppid ..."
    int ppid = std::atoi(stat.c_str() + close + 4);
    tree[ppid].push_back(std::stoi(name));
  }
  return tree;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      contained_(o.contained_),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    contained_ = o.contained_;
    exit_code_ = o.exit_code_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Dropping the record must not signal the process, but a POSIX child that is
  // never waited for stays a zombie; someone has to collect it when it ends.
  if (pid_ > 0 && !exit_code_) reap_in_background(pid_);
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error_text());
  if (r == 0) return std::optional<int>();
  exit_code_ = decode_wait_status(status);
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_os_error_text());
  exit_code_ = decode_wait_status(status);
  return *exit_code_;
}

Result<ChildProcess> start_process(const LaunchOptions& options) {
  auto program = resolve_program(options.program);
  if (!program) return fail(program.error());

  ChildPlan plan;
  plan.program = *program;
  plan.argv_store.push_back(options.program.string());
  plan.argv_store.insert(plan.argv_store.end(), options.args.begin(), options.args.end());
  plan.env_store = build_environment(options);
  plan.argv = c_array(plan.argv_store);
  plan.envp = c_array(plan.env_store);
  if (options.working_dir) plan.working_dir = options.working_dir->string();
  plan.below_normal = options.below_normal_priority;

  OwnedHandle null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ChildProcess child;
  OwnedHandle child_in, child_out, child_err;
  if (options.stdin_mode == InputMode::closed) plan.stdin_fd = null_fd.native();
  auto output = [&](OutputMode mode, OwnedHandle& ours, OwnedHandle& theirs, int& fd) -> Status {
    if (mode == OutputMode::discard) fd = null_fd.native();
    if (mode != OutputMode::pipe) return {};
    auto p = make_pipe();
    if (!p) return fail(p.error());
    ours = std::move(p->first);
    theirs = std::move(p->second);
    fd = theirs.native();
    return {};
  };
  if (auto s = output(options.stdout_mode, child.stdout_, child_out, plan.stdout_fd); !s)
    return fail(s.error());
  if (auto s = output(options.stderr_mode, child.stderr_, child_err, plan.stderr_fd); !s)
    return fail(s.error());

  auto error_pipe = make_pipe();
  if (!error_pipe) return fail(error_pipe.error());
  plan.error_fd = error_pipe->second.native();

  pid_t pid;
  if (options.contained) {
    auto go = make_pipe();
    if (!go) return fail(go.error());
    plan.go_fd = go->first.native();
    plan.go_write_fd = go->second.native();
    plan.die_with_parent = true;
    OwnedHandle parent(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    plan.parent_pidfd = parent.native();
    pid = Spawner::instance().run([&] { return clone_contained(plan, go->second.native()); });
  } else {
    pid = clone_child(0, plan);
  }
  if (pid < 0) return fail(last_os_error_text());
  child.pid_ = pid;
  child.contained_ = options.contained;

  // The write ends now belong to the child; close ours so end of stream works.
  child_out.reset();
  child_err.reset();
  error_pipe->second.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe->first.native(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    (void)child.wait();
    return fail(os_error_text(child_errno));
  }
  return child;
}

Result<CapturedRun> run_captured(LaunchOptions options,
                                 std::optional<std::chrono::milliseconds> timeout) {
  options.stdout_mode = OutputMode::pipe;
  options.stderr_mode = OutputMode::pipe;
  auto child = start_process(options);
  if (!child) return fail(child.error());
  CapturedRun run;
  OwnedHandle out = *child->take_stdout();
  OwnedHandle err = *child->take_stderr();
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  while (out.valid() || err.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.valid()) fds[count++] = {out.native(), POLLIN, 0};
    if (err.valid()) fds[count++] = {err.native(), POLLIN, 0};
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      kill_process_tree(child->pid());
      run.timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      OwnedHandle& h = fds[i].fd == out.native() ? out : err;
      std::string& sink = &h == &out ? run.out : run.err;
      const long got = read_some(h, buf, sizeof buf);
      if (got <= 0) {
        h.reset();
      } else {
        sink.append(buf, static_cast<size_t>(got));
      }
    }
  }
  auto code = child->wait();
  if (!code) return fail(code.error());
  run.exit_code = *code;
  return run;
}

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
  // Freeze the tree first so nothing forks away between the scan and the kill,
  // then kill every process that was found.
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
  for (int p : frozen) ::kill(p, SIGKILL);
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
