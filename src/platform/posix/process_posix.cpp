#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "platform/env.h"
#include "platform/posix/spawn_posix.h"
#include "platform/process.h"
#include "platform/threads.h"

extern char** environ;

namespace ov {
namespace {

using detail::ChildPlan;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a wait looks again when it has nothing to sleep on: a kernel
// without pidfd_open, or a cancellation without its eventfd.
constexpr auto kBlindTick = 50ms;

// Why a wait for a child ended before the child did.
enum class Cut { none, timed_out, cancelled };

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
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!is_library_env(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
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

// Milliseconds for poll() until `deadline` (rounded up, so the deadline has
// passed when it returns 0); -1 for none. At most one tick when `blind`.
int poll_ms(Clock::time_point deadline, bool blind) {
  long long ms = -1;
  if (deadline != Clock::time_point::max()) {
    ms = std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    ms = std::min<long long>(ms, INT_MAX);
  }
  if (blind && (ms < 0 || ms > kBlindTick.count())) ms = kBlindTick.count();
  return static_cast<int>(ms);
}

// Adds the cancellation's wake handle to `fds`; false when it has none.
bool watch_cancel(const Cancellation* cancel, pollfd* fds, nfds_t& count) {
  if (cancel == nullptr) return true;
  if (!cancel->wake_handle().valid()) return false;
  fds[count++] = {cancel->wake_handle().native(), POLLIN, 0};
  return true;
}

Cut cut_short(Clock::time_point deadline, const Cancellation* cancel) {
  if (cancel != nullptr && cancel->cancelled()) return Cut::cancelled;
  if (Clock::now() >= deadline) return Cut::timed_out;
  return Cut::none;
}

// True once `pid` has ended; it is left to be reaped. An error (not our child)
// counts as ended too, so that the reaping wait reports it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid == pid;
}

// Waits, without reaping, until `pid` ends, `deadline` passes or `cancel` is raised.
Cut await_end(pid_t pid, Clock::time_point deadline, const Cancellation* cancel) {
  OwnedHandle pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (has_ended(pid)) return Cut::none;
    if (const Cut cut = cut_short(deadline, cancel); cut != Cut::none) return cut;
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd.valid()) fds[count++] = {pidfd.native(), POLLIN, 0};
    const bool blind = !watch_cancel(cancel, fds, count) || !pidfd.valid();
    (void)::poll(fds, count, poll_ms(deadline, blind));
  }
}

// Reads both streams into `run` until they reach end of stream, `deadline`
// passes or `cancel` is raised.
Cut read_until_closed(OwnedHandle& out, OwnedHandle& err, CapturedRun& run,
                      Clock::time_point deadline, const Cancellation* cancel) {
  char buf[65536];
  while (out.valid() || err.valid()) {
    if (const Cut cut = cut_short(deadline, cancel); cut != Cut::none) return cut;
    pollfd fds[3];
    nfds_t streams = 0;
    if (out.valid()) fds[streams++] = {out.native(), POLLIN, 0};
    if (err.valid()) fds[streams++] = {err.native(), POLLIN, 0};
    nfds_t count = streams;
    const bool blind = !watch_cancel(cancel, fds, count);
    if (::poll(fds, count, poll_ms(deadline, blind)) <= 0) continue;
    for (nfds_t i = 0; i < streams; ++i) {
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
  return Cut::none;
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
      containment_detail_(o.containment_detail_),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    containment_ = o.containment_;
    containment_detail_ = o.containment_detail_;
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

Result<int> ChildProcess::wait(const Cancellation& cancel) {
  if (!exit_code_ && await_end(pid_, Clock::time_point::max(), &cancel) == Cut::cancelled) {
    kill_process_tree(pid_);
  }
  return wait();
}

Status ChildProcess::kill() {
  // Until it is waited for, the id cannot be reused: at worst it names a zombie.
  if (pid_ <= 0 || exit_code_) return {};
  // A guard killed alone would orphan the server's children, which nobody then
  // ends: its tree goes first.
  if (containment_ == Containment::guard) {
    kill_process_tree(pid_);
    return {};
  }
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
  child.containment_detail_ = spawned.detail;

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
                                 std::optional<std::chrono::milliseconds> timeout,
                                 const Cancellation* cancel) {
  options.stdout_mode = OutputMode::pipe;
  options.stderr_mode = OutputMode::pipe;
  auto child = start_process(options);
  if (!child) return fail(child.error());
  CapturedRun run;
  OwnedHandle out = *child->take_stdout();
  OwnedHandle err = *child->take_stderr();
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  Cut cut = read_until_closed(out, err, run, deadline, cancel);
  // A process may close its streams and live on: the bound holds for its end too.
  if (cut == Cut::none) cut = await_end(child->pid(), deadline, cancel);
  if (cut != Cut::none) {
    kill_process_tree(child->pid());
    run.timed_out = cut == Cut::timed_out;
    run.cancelled = cut == Cut::cancelled;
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
