#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/handle.h"
#include "platform/port_listeners.h"
#include "platform/process_find.h"

namespace ov {
namespace {

constexpr uid_t kNobody = 65534;

// A socket listening on an ephemeral port; returns it and sets `port`.
int listen_on(int family, std::uint16_t& port) {
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    len = sizeof *a;
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    return -1;
  }
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return s;
}

std::string name_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

TEST(PortListenersPosix, OurListenersOnEitherFamilyAreOursAndGoneOnceClosed) {
  for (int family : {AF_INET, AF_INET6}) {
    std::uint16_t port = 0;
    OwnedHandle sock(listen_on(family, port));
    ASSERT_TRUE(sock.valid()) << family;
    const auto found = port_listeners(port);
    ASSERT_EQ(found.size(), 1u) << family;
    EXPECT_EQ(found[0].owner, ListenerOwner::current_user);
    EXPECT_EQ(found[0].user, name_of(::geteuid()));
    sock.reset();
    EXPECT_TRUE(port_listeners(port).empty()) << family;
  }
}

// A process that became another user and listens; as root its descriptors are
// readable, so the program holding the socket is named too.
TEST(PortListenersPosix, AnotherUsersListenerIsNamedWithItsProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener of another user";
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    std::uint16_t port = 0;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    if (listen_on(AF_INET, port) < 0) ::_exit(2);
    if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(3);
    char c;
    (void)::read(hold[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  std::uint16_t port = 0;
  const bool listening = ::read(report[0], &port, sizeof port) == sizeof port;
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
  EXPECT_EQ(found[0].program, executable_name(::getpid()));
}

}  // namespace
}  // namespace ov
