/*
 * Checks how a port's listeners become a verdict and how the program holding the port is put into
 * words. All cases use hand-made PortListener values, so no socket is opened and no second user is
 * needed.
 */
#include "engine/port_owner.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

// The defaults, an empty user or program and pid 0, stand for facts the system did not tell.
PortListener listener(ListenerOwner owner, std::string user = "", int pid = 0,
                      std::string program = "") {
  return {owner, std::move(user), pid, std::move(program)};
}

// The table fills this by position, so the order of the fields matters. A holder_pid of 0 means
// that no holder is expected or that its pid is unknown.
struct VerdictCase {
  const char* name;
  std::vector<PortListener> listeners;
  PortUse use;
  int holder_pid;
};

// Attach and stop only what is ours; anything of another user's refuses the
// port, also beside a listener of ours (one per address family).
TEST(PortOwner, TheListenersDecideWhetherThePortIsOurs) {
  using O = ListenerOwner;
  // In the mixed cases the other user's listener comes last, so a verdict taken from the first
  // entry alone would fail: unknown followed by pid 7 must give other_user with holder 7.
  const VerdictCase cases[] = {
      {"nobody listens", {}, PortUse::free, 0},
      {"ours", {listener(O::current_user)}, PortUse::ours, 0},
      {"ours on both families",
       {listener(O::current_user), listener(O::current_user)},
       PortUse::ours,
       0},
      {"another user's", {listener(O::other_user, "alice", 42)}, PortUse::other_user, 42},
      {"ours on IPv4, another user's on IPv6",
       {listener(O::current_user), listener(O::other_user, "alice", 42)},
       PortUse::other_user,
       42},
      {"unknown owner (Wine's table)", {listener(O::unknown)}, PortUse::ours, 0},
      {"unknown beside another user's",
       {listener(O::unknown), listener(O::other_user, "", 7)},
       PortUse::other_user,
       7},
  };
  for (const auto& c : cases) {
    const PortVerdict v = judge_port(c.listeners);
    EXPECT_EQ(v.use, c.use) << c.name;
    EXPECT_EQ(v.holder.pid, c.holder_pid) << c.name;
  }
}

TEST(PortOwner, TheHolderIsDescribedByWhatTheSystemTold) {
  using O = ListenerOwner;
  // The parts come as program, pid, user, and unknown ones drop out together with their comma: pid
  // 5 and user 1001 without a program give "pid 5, user 1001".
  const std::pair<PortListener, std::string> cases[] = {
      {listener(O::other_user, "alice", 4242, "python3"), "python3, pid 4242, user alice"},
      {listener(O::other_user, "HOST\\bob", 0, ""), "user HOST\\bob"},
      {listener(O::other_user, "", 99, "OrvikVaskServer.exe"), "OrvikVaskServer.exe, pid 99"},
      {listener(O::other_user, "1001", 5, ""), "pid 5, user 1001"},
      {listener(O::other_user), ""},
  };
  for (const auto& [holder, text] : cases) EXPECT_EQ(holder_description(holder), text);
  // Nothing known: no empty brackets.
  EXPECT_EQ(held_by_other_user_note(listener(O::other_user)),
            "port 8787 is held by another user's program");
  EXPECT_EQ(held_by_other_user_note(listener(O::other_user, "alice")),
            "port 8787 is held by another user's program (user alice)");
}

}  // namespace
}  // namespace ov
