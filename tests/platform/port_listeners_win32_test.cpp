#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/port_listeners.h"
#include "platform/socket.h"

namespace ov {
namespace {

// A listener of this process: Windows names us in its table; Wine's table
// names no process for listeners, so there it is of unknown owner. Either way
// it is never taken for another user's.
TEST(PortListenersWin32, OurOwnListenerIsFoundAndNeverAnotherUsers) {
  auto listener = TcpListener::listen(0);
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  const auto found = port_listeners(port);
  ASSERT_EQ(found.size(), 1u);
  if (found[0].pid == 0) {
    EXPECT_EQ(found[0].owner, ListenerOwner::unknown);
  } else {
    EXPECT_EQ(found[0].pid, static_cast<int>(::GetCurrentProcessId()));
    EXPECT_EQ(found[0].owner, ListenerOwner::current_user);
  }
}

// The owner lookup behind each table row, on processes Wine can show too.
TEST(PortListenersWin32, AProcessIsJudgedByItsTokensUser) {
  const PortListener self = process_owner(static_cast<int>(::GetCurrentProcessId()));
  EXPECT_EQ(self.owner, ListenerOwner::current_user);
  EXPECT_EQ(self.user, "");
  // A process that does not exist tells nothing: not ours, not another user's.
  EXPECT_EQ(process_owner(0x7ffffff0).owner, ListenerOwner::unknown);
}

}  // namespace
}  // namespace ov
