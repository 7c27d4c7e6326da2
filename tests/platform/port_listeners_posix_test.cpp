/*
 * Checks that a port's listeners are reported with the right owner, user, process and program by
 * opening real sockets and looking them up. Cases that would change the test process for good, by
 * a system call filter or another user id, run in a forked child. Such a child reports through its
 * exit code or a pipe, and the parent asserts only after collecting it.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/handle.h"
#include "platform/port_listeners.h"
#include "platform/process_find.h"
#include "support/posix/listener.h"
#include "support/seccomp_filters.h"

namespace ov {
namespace {

constexpr uid_t kNobody = 65534;

using testing::Listener;

std::string name_of(uid_t uid) {
  // A user id need not have an account entry, as in some containers; the number then serves as the
  // name, and the lookup is expected to do the same.
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

TEST(PortListenersPosix, OurListenersOnEitherFamilyAreOursAndGoneOnceClosed) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    ASSERT_TRUE(listener.sock.valid()) << family;
    const std::uint16_t port = listener.port;
    const auto found = port_listeners(port);
    ASSERT_EQ(found.size(), 1u) << family;
    EXPECT_EQ(found[0].owner, ListenerOwner::current_user);
    EXPECT_EQ(found[0].user, name_of(::geteuid()));
    listener.sock.reset();
    EXPECT_TRUE(port_listeners(port).empty()) << family;
  }
}

// A sandbox may refuse netlink sockets: the listeners are then read from the
// text tables, with the same answer.
TEST(PortListenersPosix, WhereTheSocketDiagnosticsAreRefusedTheTablesTellTheSame) {
  // The filter cannot be taken off again, so it goes into a child. That child leaves by `_exit`,
  // which skips the exit handlers and buffered output inherited from the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!testing::refuse_netlink_sockets()) ::_exit(10);
    // Proves that the filter works; otherwise the checks below could pass by way of netlink and
    // show nothing about the tables.
    if (::socket(AF_NETLINK, SOCK_DGRAM, 0) != -1) ::_exit(11);
    // Each family has its own ten: plus 0 is no socket, plus 1 a wrong answer, plus 2 still listed
    // after closing. A status of 31 means the IPv6 listener was not reported as ours.
    int step = 20;
    for (int family : {AF_INET, AF_INET6}) {
      Listener listener(family);
      if (!listener.sock.valid()) ::_exit(step);
      const auto found = port_listeners(listener.port);
      if (found.size() != 1 || found[0].owner != ListenerOwner::current_user) ::_exit(step + 1);
      listener.sock.reset();
      if (!port_listeners(listener.port).empty()) ::_exit(step + 2);
      step += 10;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: netlink allowed, 2x: IPv4, 3x: IPv6";
}

// A process that became another user and listens; as root its descriptors are
// readable, so the program holding the socket is named too.
TEST(PortListenersPosix, AnotherUsersListenerIsNamedWithItsProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener of another user";
  // `report` brings the port to the parent; `hold` keeps the child, and so its socket, alive until
  // the parent closes its end.
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    const Listener listener(AF_INET);
    if (!listener.sock.valid()) ::_exit(2);
    // Sent only once the socket listens, so the port also tells the parent that it can look.
    if (::write(report[1], &listener.port, sizeof listener.port) != sizeof listener.port)
      ::_exit(3);
    char c;
    (void)::read(hold[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::uint16_t port = 0;
  // A child that failed early closes its end, and the read returns 0 bytes instead of blocking.
  const bool listening = ::read(report[0], &port, sizeof port) == sizeof port;
  // Looked up while the child is still held; the assertions wait until it has been collected, so a
  // failing one leaves no process behind.
  const auto found = listening ? port_listeners(port) : std::vector<PortListener>{};
  ::close(report[0]);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(listening) << "child status " << status;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].owner, ListenerOwner::other_user);
  EXPECT_EQ(found[0].user, name_of(kNobody));
  EXPECT_EQ(found[0].pid, child);
  // The child was forked without starting another program, so its executable is the test's own.
  EXPECT_EQ(found[0].program, executable_name(::getpid()));
}

}  // namespace
}  // namespace ov
