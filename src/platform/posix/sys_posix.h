// System calls for a cloned child that has not executed a program yet. Such a
// child is a copy of one thread of the multi-threaded host, so it must not
// enter a library wrapper that someone may have hooked: a sanitizer runtime
// hooks read, close, kill, sigaction and more, and its hooks take locks that
// another thread of the host may have held at the clone, in which case the
// copy waits forever. syscall(2) itself is hooked by nobody.
//
// Each returns what the system call returns, or -1 with errno set.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace ov::detail::sys {

// The kernel's signal set: one bit per signal, 1 to 64.
using SignalSet = unsigned long;

constexpr SignalSet signal_bit(int sig) {
  return 1UL << (sig - 1);
}

inline ssize_t read(int fd, void* buf, size_t len) {
  return ::syscall(SYS_read, fd, buf, len);
}

inline ssize_t write(int fd, const void* buf, size_t len) {
  return ::syscall(SYS_write, fd, buf, len);
}

inline int open(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

// Raw directory records (linux_dirent64) into `buf`; 0 at the end.
inline long read_directory(int fd, void* buf, size_t len) {
  return ::syscall(SYS_getdents64, fd, buf, len);
}

inline int close(int fd) {
  return static_cast<int>(::syscall(SYS_close, fd));
}

inline int close_range(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

inline int fcntl(int fd, int cmd, long arg = 0) {
  return static_cast<int>(::syscall(SYS_fcntl, fd, cmd, arg));
}

// dup2, which some architectures only have as dup3 (which refuses equal numbers).
inline int dup2(int from, int to) {
  if (from == to) return fcntl(from, F_GETFD) < 0 ? -1 : to;
  return static_cast<int>(::syscall(SYS_dup3, from, to, 0));
}

inline int pipe2(int fds[2], int flags) {
  return static_cast<int>(::syscall(SYS_pipe2, fds, flags));
}

// poll with a timeout in milliseconds; negative waits without end.
inline int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
  return static_cast<int>(
      ::syscall(SYS_ppoll, fds, count, timeout_ms < 0 ? nullptr : &limit, nullptr, 0));
}

inline int sleep_for(const timespec& pause) {
  return static_cast<int>(::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr));
}

inline pid_t getpid() {
  return static_cast<pid_t>(::syscall(SYS_getpid));
}

inline pid_t getppid() {
  return static_cast<pid_t>(::syscall(SYS_getppid));
}

inline uid_t getuid() {
  return static_cast<uid_t>(::syscall(SYS_getuid));
}

inline gid_t getgid() {
  return static_cast<gid_t>(::syscall(SYS_getgid));
}

inline int kill(pid_t pid, int sig) {
  return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

inline int new_process_group() {
  return static_cast<int>(::syscall(SYS_setpgid, 0, 0));
}

inline pid_t wait(pid_t pid, int* status, int options) {
  return static_cast<pid_t>(::syscall(SYS_wait4, pid, status, options, nullptr));
}

inline int prctl(int option, unsigned long arg) {
  return static_cast<int>(::syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL));
}

inline int set_name(const char* name) {
  return static_cast<int>(::syscall(SYS_prctl, PR_SET_NAME, name, 0UL, 0UL, 0UL));
}

inline int chdir(const char* path) {
  return static_cast<int>(::syscall(SYS_chdir, path));
}

// The nice value, -20 to 19 (the system call itself answers 20 minus it).
inline int nice_value(int& value) {
  const long raw = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
  if (raw < 0) return -1;
  value = 20 - static_cast<int>(raw);
  return 0;
}

inline int set_nice_value(int value) {
  return static_cast<int>(::syscall(SYS_setpriority, PRIO_PROCESS, 0, value));
}

inline int set_limit(int resource, const rlimit64& limit) {
  return static_cast<int>(::syscall(SYS_prlimit64, 0, resource, &limit, nullptr));
}

inline int mount(const char* source, const char* target, const char* type, unsigned long flags) {
  return static_cast<int>(::syscall(SYS_mount, source, target, type, flags, nullptr));
}

// The default action for `sig` (the kernel's own sigaction layout).
inline int set_default_action(int sig) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    SignalSet mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  return static_cast<int>(::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(SignalSet)));
}

inline int set_signal_mask(int how, SignalSet set) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set));
}

// Waits for one of the (blocked) signals of `set`; returns its number.
inline int wait_signal(SignalSet set) {
  return static_cast<int>(::syscall(SYS_rt_sigtimedwait, &set, nullptr, nullptr, sizeof set));
}

inline int execve(const char* program, char* const argv[], char* const envp[]) {
  return static_cast<int>(::syscall(SYS_execve, program, argv, envp));
}

inline long pidfd_open(pid_t pid) {
  return ::syscall(SYS_pidfd_open, pid, 0);
}

}  // namespace ov::detail::sys
