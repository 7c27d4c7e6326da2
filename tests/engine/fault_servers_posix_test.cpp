#include "commands/panel.h"
#include "engine/start.h"
#include "fault_servers.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::FaultServers;
using testing::kMargin;
using testing::timed;

// The start command checks health on the caller's thread; the rest happens on
// its worker, which gives up on a listener that never gets healthy, takes the
// port back and reports that no runtime was found. Meanwhile the panel answers.
struct Fault {
  const char* option;
  const char* mode;
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.option << ' ' << f.mode;
}

class StartAgainstAFaultyServer : public FaultServers,
                                  public ::testing::WithParamInterface<Fault> {};

TEST_P(StartAgainstAFaultyServer, TheCommandReturnsAtOnceAndItsWorkerEnds) {
  auto& foreign = start_fixture({GetParam().option, GetParam().mode});
  auto took = timed([&] { start_server(*app_); });
  EXPECT_LT(took, kHealthTimeout + kMargin);
  took = timed([&] {
    const Json state = get_panel_state(*app_);
    EXPECT_EQ(state["starting"], true);
    EXPECT_EQ(state["running"], true);
    EXPECT_EQ(state["healthy"], false);
  });
  EXPECT_LT(took, 200ms);

  // 20 passes of one health check and a (shortened) pause, then the reclaim.
  const auto bound = 20 * (kHealthTimeout + 500ms / 20) + 10s;
  const Json state = panel_as_the_start_ends(bound);
  EXPECT_EQ(*foreign.wait(), -9);
  EXPECT_EQ(state["lastError"],
            "No bundled runtime.zip found. Reinstall Orvik Vask. Log: " + log_path());
  EXPECT_EQ(state["running"], false);
  EXPECT_TRUE(logged("reclaiming port 8787"));
  expect_log_is_utf8();
}

INSTANTIATE_TEST_SUITE_P(Engine, StartAgainstAFaultyServer,
                         ::testing::Values(Fault{"--misbehave", "mute"}, Fault{"--health", "slow"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace ov
