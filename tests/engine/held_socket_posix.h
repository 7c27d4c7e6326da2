// Port 8787 held by a program of another user, for the tests of what the host
// may and may not do to it (they need root to make one).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_env.h"

namespace ov::testing {

// The fixture studio server run as nobody on 8787, kept in `fixtures` (so the
// test's end kills it); returns once it answers its health check.
inline ChildProcess& start_as_nobody(std::vector<ChildProcess>& fixtures) {
  LaunchOptions o;
  o.program = "setpriv";
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", python().string(),
            kFixture.string()};
  o.stdout_mode = OutputMode::discard;
  auto child = start_process(o);
  EXPECT_TRUE(child) << child.error();
  fixtures.push_back(std::move(*child));
  EXPECT_TRUE(eventually(check_health));
  return fixtures.back();
}

// A socket bound to 8787 as root and then held by a process that dropped to
// nobody: ours by the kernel's table, beyond reach of our kills.
class HeldSocket {
 public:
  HeldSocket() {
    int hold[2];
    if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    hold_ = hold[1];
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8787);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
          ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(1);
      }
      (void)::write(report_[1], "L", 1);
      char c;
      (void)::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(report_[1]);
    char c;
    listening_ = pid_ > 0 && ::read(report_[0], &c, 1) == 1;
  }
  ~HeldSocket() {
    ::close(hold_);
    ::close(report_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  bool listening() const { return listening_; }

 private:
  int report_[2] = {-1, -1};
  int hold_ = -1;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace ov::testing
