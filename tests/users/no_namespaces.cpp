// Runs a program where new user, PID and mount namespaces are refused, as
// container seccomp profiles and locked-down distributions refuse them, without
// touching the machine's settings:
//
//   no_namespaces PROGRAM [ARG...]
//
// clone and unshare asking for any of those namespaces fail with EPERM; clone3
// fails with ENOSYS, so its callers fall back to clone, whose flags a filter
// can read (clone3 passes them in memory). Everything else is allowed. The
// filter is inherited by every process the program starts.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kRefusedFlags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;

// The low half of the first argument: the flags of clone and unshare.
constexpr unsigned kFirstArgLow = offsetof(seccomp_data, args[0]);

sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kRefusedFlags, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_namespaces PROGRAM [ARG...]\n");
    return 2;
  }
  sock_fprog program{static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]), kFilter};
  // An unprivileged process may install a filter only once it can gain no privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "no_namespaces: %s\n", std::strerror(errno));
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no_namespaces: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
