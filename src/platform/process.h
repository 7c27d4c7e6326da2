// Child processes: start one, wait for it, kill it with everything it started.
//
// Shaped after the Windows calls the host was designed around (CreateProcess
// with creation flags, zero-time waits, job objects); on POSIX each intent has
// its nearest equivalent, noted beside the option.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/handle.h"
#include "platform/result.h"

namespace ov {

// closed: the null device, so a child that asks a question reads end of input
// at once instead of waiting on a terminal the host may have been started from.
enum class InputMode { inherit, closed };

// How a contained child is tied to the host (see LaunchOptions::contained).
enum class Containment {
  none,           // an ordinary child
  pid_namespace,  // below our init, PID 1 of its own namespaces: the kernel ends everything in them
  guard,          // below a small guard process that ends the tree when the host ends
  job_object,     // Windows: in a kill-on-close job object whose handle only the host holds
};
enum class OutputMode { inherit, pipe, discard };

// Where a contained child runs below the guard: the step of the namespace
// design that the system refused.
enum class RefusedStep {
  none,
  pid_namespace,   // new PID and mount namespaces (needs privilege; tried first)
  user_namespace,  // the same inside a new user namespace
  id_map,          // mapping our own ids into that user namespace
  private_mounts,  // keeping the namespace's mounts from reaching the host's
  proc_mount,      // a proc of the new PID namespace
  set_up,          // a pipe the start needed
  skipped,         // force_guard_containment_for_testing
};

// How a contained child's design came about, for the host's log.
struct ContainmentDetail {
  bool user_namespace = false;              // pid_namespace inside a user namespace of ours
  RefusedStep refused = RefusedStep::none;  // guard: why the namespaces were not used
  int refused_error = 0;                    // its errno (0 when skipped)
};

struct LaunchOptions {
  // A bare name (no separator) is searched on the host's PATH; no shell is involved.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Added on top of the host's own environment, in order; a later entry replaces
  // an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // No child of the host reads the host's own input; one that needs it says so.
  InputMode stdin_mode = InputMode::closed;
  OutputMode stdout_mode = OutputMode::inherit;
  OutputMode stderr_mode = OutputMode::inherit;
  // CREATE_NO_WINDOW. POSIX programs open no console of their own: nothing to do.
  bool no_window = true;
  // BELOW_NORMAL_PRIORITY_CLASS; on POSIX the child runs at nice +5.
  bool below_normal_priority = false;
  // The job-object promise: the child and everything it starts end when the host
  // process ends, for any reason (SIGKILL included), and when the child itself
  // ends. On Windows the child is created suspended, put in a job object with
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and resumed. On Linux the child runs
  // below a small init of ours, PID 1 of new PID and mount namespaces with their
  // own /proc (a user namespace around them when the host lacks the privilege),
  // so its pid and /proc agree and its orphans are reaped; where that is refused
  // a guard process holds the tree instead (see contain_posix.cpp). Either way
  // the record's pid is a keeper process between host and child: SIGTERM, SIGINT
  // and SIGHUP sent to it reach the child, and its exit code is the child's.
  bool contained = false;
};

// Exit codes are signed 32-bit numbers. A POSIX process ended by a signal reads
// as minus the signal number (SIGKILL gives -9), so it can never be mistaken for
// a code the program chose itself, such as 75.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Closes the handles; the process itself is not signalled and runs on.
  ~ChildProcess();

  int pid() const { return pid_; }
  bool contained() const { return containment_ != Containment::none; }
  Containment containment() const { return containment_; }
  const ContainmentDetail& containment_detail() const { return containment_detail_; }

  std::optional<OwnedHandle> take_stdin() { return take(stdin_); }
  std::optional<OwnedHandle> take_stdout() { return take(stdout_); }
  std::optional<OwnedHandle> take_stderr() { return take(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // Zero-time wait: nullopt while the process runs, its exit code once it ended.
  Result<std::optional<int>> try_wait();
  // Waits without time-out.
  Result<int> wait();
  // Waits until the process ends or `cancel` is raised; in the second case the
  // process is first killed with its whole tree (its exit code then reads -9).
  Result<int> wait(const Cancellation& cancel);
  // SIGKILL (TerminateProcess) to the process itself; nothing once it was waited for,
  // so a reused process id is never hit. Below the guard, to its whole tree.
  Status kill();

 private:
  friend Result<ChildProcess> start_process(const LaunchOptions& options);
  ChildProcess() = default;
  static std::optional<OwnedHandle> take(OwnedHandle& h) {
    if (!h.valid()) return std::nullopt;
    return std::move(h);
  }

  int pid_ = -1;
  Containment containment_ = Containment::none;
  ContainmentDetail containment_detail_;
  std::optional<int> exit_code_;
  OwnedHandle stdin_, stdout_, stderr_;
#ifdef _WIN32
  // Waits, exit codes and termination go through the handle; while it is open
  // the process id cannot be reused.
  OwnedHandle process_;
#endif
};

// Starts a process. The error is the system's text ("… (os error N)").
Result<ChildProcess> start_process(const LaunchOptions& options);

struct CapturedRun {
  int exit_code = 0;
  bool timed_out = false;  // the time-out passed; the process tree was killed
  std::string out;         // raw bytes
  std::string err;
  bool cancelled = false;  // the cancellation was raised first; the process tree was killed
};

// Runs a process to its end with standard output and error captured in full
// (both modes of `options` are overridden to pipe). With a time-out, a process
// still running when it passes is killed with its tree and reported as timed
// out, also one that closed its streams and lives on; likewise, at once, when
// `cancel` is raised.
Result<CapturedRun> run_captured(LaunchOptions options,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                 const Cancellation* cancel = nullptr);

// SIGKILL (TerminateProcess) to `pid` and every process descending from it,
// including those that left its process group or session. On Windows: its job
// object is terminated, every descendant too, then `taskkill /PID {pid} /T /F`
// runs for whatever escaped. The caller holds the process's record, so the id
// still names it.
void kill_process_tree(int pid);

// Every process below `pid` (children, their children, ...), found through
// /proc (a process snapshot on Windows).
std::vector<int> process_descendants(int pid);

// True while a process with this id exists and has not yet ended (zombies count as ended).
bool process_running(int pid);

// The id of the calling process.
int current_process_id();

// How executable file names end: ".exe" on Windows, nothing on POSIX.
std::string_view executable_suffix();

// What separates the folders of PATH: ';' on Windows, ':' on POSIX.
std::string_view path_list_separator();

// Tests only: contained children skip the namespace designs and use the guard,
// so the fallback is exercised on machines where namespaces work. Windows has
// one design; nothing changes there.
void force_guard_containment_for_testing(bool on);

}  // namespace ov
