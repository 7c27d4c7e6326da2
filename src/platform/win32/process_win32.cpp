#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/cancel.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/win32/spawn_win32.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using win32::owned;

// Room for a chatty server to run ahead of the log writes (see the output pumps).
constexpr DWORD kPipeBuffer = 1 << 20;

// The child's ends of its standard streams exist as inheritable handles only
// while this lock is held: another launch at the same moment must not inherit
// them, or its child would keep our pipes open and end of stream never come.
std::mutex& spawn_lock() {
  static std::mutex mu;
  return mu;
}

Result<std::pair<OwnedHandle, OwnedHandle>> make_pipe() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, kPipeBuffer)) {
    return fail(last_os_error_text());
  }
  return std::pair{OwnedHandle(read_end), OwnedHandle(write_end)};
}

OwnedHandle open_null_device(DWORD access) {
  return owned(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of `h` for the child; none for an absent handle.
OwnedHandle inheritable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return OwnedHandle(copy);
}

// What the child gets as its three standard handles; ours are the pipe ends.
struct Streams {
  OwnedHandle child[3];
};

Status prepare_output(OutputMode mode, DWORD std_id, OwnedHandle& ours, OwnedHandle& theirs) {
  switch (mode) {
    case OutputMode::inherit:
      theirs = inheritable(::GetStdHandle(std_id));
      return {};
    case OutputMode::discard:
      theirs = inheritable(open_null_device(GENERIC_WRITE).native());
      return {};
    case OutputMode::pipe: {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      ours = std::move(p->first);
      theirs = inheritable(p->second.native());
      if (!theirs.valid()) return fail(last_os_error_text());
      return {};
    }
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// How a wait for a child ended before the child did.
enum class Cut { none, timed_out, cancelled };

constexpr auto kCancelSlice = std::chrono::milliseconds(50);

Cut cut_short(Clock::time_point deadline, const Cancellation* cancel) {
  if (cancel != nullptr && cancel->cancelled()) return Cut::cancelled;
  if (Clock::now() >= deadline) return Cut::timed_out;
  return Cut::none;
}

DWORD remaining_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// Waits, without collecting its code, until `process` ends, `ms` pass or
// `cancel` is raised.
Cut await_end(HANDLE process, DWORD ms, const Cancellation* cancel) {
  HANDLE handles[2] = {process, nullptr};
  DWORD count = 1;
  if (cancel != nullptr && cancel->wake_handle().valid())
    handles[count++] = cancel->wake_handle().native();
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) return Cut::cancelled;
    // Without a wake event the cancellation is looked at every slice.
    const DWORD slice = count == 2 || cancel == nullptr
                            ? ms
                            : std::min<DWORD>(ms, static_cast<DWORD>(kCancelSlice.count()));
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, slice);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return Cut::none;
    if (r == WAIT_OBJECT_0 + 1) return Cut::cancelled;
    if (slice == ms) return ms == INFINITE ? Cut::none : Cut::timed_out;
    if (ms != INFINITE) ms -= slice;
  }
}

int signed_code(DWORD code) {
  return static_cast<int>(static_cast<std::int32_t>(code));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      containment_(o.containment_),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      process_(std::move(o.process_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    containment_ = o.containment_;
    exit_code_ = o.exit_code_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    process_ = std::move(o.process_);
  }
  return *this;
}

// The process runs on; a contained one stays in its job, which the host keeps.
ChildProcess::~ChildProcess() = default;

Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  const DWORD r = ::WaitForSingleObject(process_.native(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return fail(last_os_error_text());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.native(), &code)) return fail(last_os_error_text());
  exit_code_ = signed_code(code);
  if (containment_ == Containment::job_object) win32::release_job_of(static_cast<DWORD>(pid_));
  return exit_code_;
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (::WaitForSingleObject(process_.native(), INFINITE) != WAIT_OBJECT_0) {
    return fail(last_os_error_text());
  }
  auto code = try_wait();
  if (!code) return fail(code.error());
  return **code;
}

Result<int> ChildProcess::wait(const Cancellation& cancel) {
  if (!exit_code_ && await_end(process_.native(), INFINITE, &cancel) == Cut::cancelled) {
    kill_process_tree(pid_);
  }
  return wait();
}

Status ChildProcess::kill() {
  if (!process_.valid() || exit_code_) return {};
  if (!::TerminateProcess(process_.native(), 1)) {
    // A process that has just ended refuses with access denied.
    if (::WaitForSingleObject(process_.native(), 0) == WAIT_OBJECT_0) return {};
    return fail(last_os_error_text());
  }
  return {};
}

Result<ChildProcess> start_process(const LaunchOptions& options) {
  auto program = win32::find_program(options.program);
  if (!program) return fail(os_error_text(static_cast<int>(program.error())));
  std::wstring line = win32::command_line(*program, options.args);
  std::wstring env = win32::environment_block(options.env);

  ChildProcess child;
  std::unique_lock lock(spawn_lock());
  Streams streams;
  if (options.stdin_mode == InputMode::closed) {
    streams.child[0] = inheritable(open_null_device(GENERIC_READ).native());
  } else {
    streams.child[0] = inheritable(::GetStdHandle(STD_INPUT_HANDLE));
  }
  if (auto s =
          prepare_output(options.stdout_mode, STD_OUTPUT_HANDLE, child.stdout_, streams.child[1]);
      !s) {
    return fail(s.error());
  }
  if (auto s =
          prepare_output(options.stderr_mode, STD_ERROR_HANDLE, child.stderr_, streams.child[2]);
      !s) {
    return fail(s.error());
  }

  // Only these handles reach the child, whatever else the host holds inheritable.
  std::vector<HANDLE> handle_list;
  for (auto& h : streams.child) {
    if (h.valid()) handle_list.push_back(h.native());
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  auto attr_storage = std::make_unique<unsigned char[]>(attr_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
  const bool have_list = ::InitializeProcThreadAttributeList(attributes, 1, 0, &attr_size) &&
                         (handle_list.empty() ||
                          ::UpdateProcThreadAttribute(
                              attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                              handle_list.size() * sizeof(HANDLE), nullptr, nullptr));

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = streams.child[0].native();
  info.StartupInfo.hStdOutput = streams.child[1].native();
  info.StartupInfo.hStdError = streams.child[2].native();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (have_list && !handle_list.empty()) {
    info.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  if (options.below_normal_priority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  if (options.contained) flags |= CREATE_SUSPENDED;
  const std::wstring dir = options.working_dir ? options.working_dir->native() : std::wstring();

  PROCESS_INFORMATION pi{};
  BOOL created = FALSE;
  DWORD error = 0;
  // Under Wine a new process now and then dies before its start-up is done, of
  // no cause of its own (measured: once in about ten thousand starts), and the
  // call fails with ERROR_INTERNAL_ERROR. Nothing of it ran: it starts once more.
  for (int attempt = 0; attempt < 2 && !created; ++attempt) {
    created = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr,
                               handle_list.empty() ? FALSE : TRUE, flags, env.data(),
                               dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &pi);
    error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (have_list) ::DeleteProcThreadAttributeList(attributes);
  for (auto& h : streams.child) h.reset();
  lock.unlock();
  if (!created) return fail(os_error_text(static_cast<int>(error)));

  child.process_ = OwnedHandle(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  child.pid_ = static_cast<int>(pi.dwProcessId);
  // The priority class given at creation is not honoured everywhere (Wine
  // ignores it): set it once more on the process itself.
  if (options.below_normal_priority) {
    ::SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
  }
  if (options.contained) {
    // Assigned while suspended, before the child can start anything of its own.
    if (win32::contain_in_job(pi.hProcess, pi.dwProcessId)) {
      child.containment_ = Containment::job_object;
    }
    ::ResumeThread(pi.hThread);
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

  // One reader per stream (Windows pipes cannot be polled). The state outlives
  // this call: a reader blocked by a process outside the tree finishes later.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int open = 2;
    std::string out, err;
  };
  auto shared = std::make_shared<Shared>();
  auto reader = [shared](OwnedHandle pipe, std::string Shared::*sink) {
    char buf[65536];
    for (;;) {
      const long n = read_some(pipe, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(shared->mu);
      (shared.get()->*sink).append(buf, static_cast<size_t>(n));
    }
    std::lock_guard lock(shared->mu);
    --shared->open;
    shared->cv.notify_all();
  };
  spawn_detached([reader, pipe = std::move(*child->take_stdout())]() mutable {
    reader(std::move(pipe), &Shared::out);
  });
  spawn_detached([reader, pipe = std::move(*child->take_stderr())]() mutable {
    reader(std::move(pipe), &Shared::err);
  });

  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  CapturedRun run;
  Cut cut = Cut::none;
  {
    // The readers only signal the condition: a raised cancellation is seen on
    // the next slice.
    std::unique_lock lock(shared->mu);
    while (shared->open > 0 && (cut = cut_short(deadline, cancel)) == Cut::none) {
      shared->cv.wait_until(lock, std::min(deadline, Clock::now() + kCancelSlice));
    }
  }
  // A process may close its streams and live on: the bound holds for its end too.
  // (The record's own handle keeps the id from being reused meanwhile.)
  if (cut == Cut::none) {
    const OwnedHandle process =
        owned(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->pid())));
    if (process.valid()) cut = await_end(process.native(), remaining_ms(deadline), cancel);
  }
  if (cut != Cut::none) {
    kill_process_tree(child->pid());
    run.timed_out = cut == Cut::timed_out;
    run.cancelled = cut == Cut::cancelled;
    // The tree is gone, so the pipes close; a process outside it may still
    // hold one, which is not waited for long.
    std::unique_lock lock(shared->mu);
    shared->cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared->open == 0; });
  }
  {
    std::lock_guard lock(shared->mu);
    run.out = shared->out;
    run.err = shared->err;
  }
  auto code = child->wait();
  if (!code) return fail(code.error());
  run.exit_code = *code;
  return run;
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::string_view executable_suffix() {
  return ".exe";
}

std::string_view path_list_separator() {
  return ";";
}

}  // namespace ov
