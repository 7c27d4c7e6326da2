#include "platform/port_listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ov {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

TcpListenerRow v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port = 8787, int pid = 100) {
  TcpListenerRow row;
  row.address = Bytes{a, b, c, d};
  row.port = port;
  row.pid = pid;
  return row;
}

TcpListenerRow v6(const Bytes& address, std::uint16_t port = 8787, int pid = 100) {
  TcpListenerRow row;
  row.ipv6 = true;
  row.address = address;
  row.port = port;
  row.pid = pid;
  return row;
}

struct AddressCase {
  const char* name;
  TcpListenerRow row;
  bool reached;
};

// Which bound addresses a connection to 127.0.0.1 may arrive at.
TEST(PortListeners, OnlyLoopbackAndUnspecifiedAddressesReceiveLoopbackConnections) {
  const AddressCase cases[] = {
      {"127.0.0.1", v4(127, 0, 0, 1), true},
      {"127.0.0.2 (all of 127/8 is loopback)", v4(127, 0, 0, 2), true},
      {"0.0.0.0", v4(0, 0, 0, 0), true},
      {"192.168.1.5", v4(192, 168, 1, 5), false},
      {"::", v6({}), true},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {"::ffff:127.0.0.1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), true},
      {"::ffff:10.0.0.1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), false},
      {"fe80::1", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      // An IPv6 address whose first bytes look like 127.0.0.1 is not loopback.
      {"7f00:1::", v6({127, 0, 0, 1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(receives_loopback(c.row), c.reached) << c.name;
}

// The table as Windows gives it, with a fake owner lookup: each listener on the
// port that loopback reaches is judged by its process; a row without a process
// id (Wine's table, always) is of unknown owner and no process is asked about.
TEST(PortListeners, ATableIsJudgedByEachListenersProcess) {
  const TcpListenerRow rows[] = {
      v4(127, 0, 0, 1, 8787, 10),    // ours
      v4(0, 0, 0, 0, 8788, 11),      // another port
      v4(192, 168, 1, 5, 8787, 12),  // not reached from loopback
      v6({}, 8787, 13),              // another user's
      v4(0, 0, 0, 0, 8787, 0),       // the table names no process
      v4(127, 0, 0, 1, 8787, 14),    // refused to us: not ours, name unknown
  };
  std::vector<int> asked;
  const auto owner_of = [&](int pid) {
    asked.push_back(pid);
    PortListener l;
    l.program = "p" + std::to_string(pid) + ".exe";
    if (pid == 10) l.owner = ListenerOwner::current_user;
    if (pid == 13) {
      l.owner = ListenerOwner::other_user;
      l.user = "HOST\\alice";
    }
    if (pid == 14) l.owner = ListenerOwner::other_user;
    return l;
  };
  const auto found = listeners_from_table(rows, 8787, owner_of);
  EXPECT_THAT(asked, ::testing::ElementsAre(10, 13, 14));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].owner, ListenerOwner::current_user);
  EXPECT_EQ(found[0].pid, 10);
  EXPECT_EQ(found[1].owner, ListenerOwner::other_user);
  EXPECT_EQ(found[1].user, "HOST\\alice");
  EXPECT_EQ(found[1].pid, 13);
  EXPECT_EQ(found[1].program, "p13.exe");
  EXPECT_EQ(found[2].owner, ListenerOwner::unknown);
  EXPECT_EQ(found[2].pid, 0);
  EXPECT_EQ(found[3].owner, ListenerOwner::other_user);
  EXPECT_EQ(found[3].user, "");
}

TEST(PortListeners, AnEmptyTableHasNoListeners) {
  EXPECT_TRUE(listeners_from_table({}, 8787, [](int) { return PortListener{}; }).empty());
}

}  // namespace
}  // namespace ov
