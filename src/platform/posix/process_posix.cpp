#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/posix/spawn_posix.h"
#include "platform/process.h"
#include "platform/threads.h"

extern char** environ;

namespace ov {
namespace {

using detail::ChildPlan;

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
    const std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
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

void reap_in_background(pid_t pid) {
  spawn_detached([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      containment_(o.containment_),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    containment_ = o.containment_;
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

Status ChildProcess::kill() {
  // Until it is waited for, the id cannot be reused: at worst it names a zombie.
  if (pid_ <= 0 || exit_code_) return {};
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error_text());
  return {};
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
  OwnedHandle child_out, child_err;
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

  detail::SpawnOutcome spawned;
  if (options.contained) {
    auto go = make_pipe();
    if (!go) return fail(go.error());
    plan.go_fd = go->first.native();
    plan.go_write_fd = go->second.native();
    plan.die_with_parent = true;
    OwnedHandle host(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    plan.parent_pidfd = host.native();
    spawned = detail::spawn_contained(plan);
  } else {
    spawned.pid = detail::clone_into(0, plan, detail::child_exec);
    spawned.error = errno;
  }
  if (spawned.pid < 0) return fail(os_error_text(spawned.error));
  child.pid_ = spawned.pid;
  child.containment_ = spawned.containment;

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

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::string_view executable_suffix() {
  return "";
}

std::string_view path_list_separator() {
  return ":";
}

}  // namespace ov
