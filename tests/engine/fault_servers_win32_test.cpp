#include "commands/panel.h"
#include "engine/start.h"
#include "fault_servers.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::FaultServers;
using testing::kMargin;
using testing::timed;

// The start command checks health on the caller's thread; the rest happens on
// its worker, which gives up on a listener that never gets healthy and tries to
// take the port back. Windows' cleanup tools are fakes here that end nothing,
// so the worker reports the port as taken. Meanwhile the panel answers.
TEST_F(FaultServers, AStartAgainstASilentServerReturnsAtOnceAndItsWorkerEnds) {
  testing::FakePrograms tools;
  for (const char* tool : {"taskkill", "powershell", "cmd"}) tools.add(tool, {});
  start_fixture({"--misbehave", "mute"});
  auto took = timed([&] { start_server(*app_); });
  EXPECT_LT(took, kHealthTimeout + kMargin);
  took = timed([&] {
    const Json state = get_panel_state(*app_);
    EXPECT_EQ(state["starting"], true);
    EXPECT_EQ(state["healthy"], false);
  });
  EXPECT_LT(took, 200ms);

  const auto bound = 20 * (kHealthTimeout + 500ms / 20) + 10s;
  const Json state = panel_as_the_start_ends(bound);
  EXPECT_TRUE(state["lastError"].get<std::string>().starts_with(
      "Port 8787 is already in use, so the local engine cannot start."))
      << state.dump();
  EXPECT_TRUE(logged("reclaiming port 8787"));
  EXPECT_EQ(tools.calls("powershell").size(), 1u);
  expect_log_is_utf8();
}

}  // namespace
}  // namespace ov
