#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/stop.h"
#include "engine_env.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using testing::EngineTest;

// Windows' own tools do the cleanup; here they are fakes that record their
// arguments and end nothing.
class StopWin32 : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    testing::use_quick_pauses();
    for (const char* tool : {"taskkill", "powershell", "cmd"}) tools_.add(tool, {});
  }
  testing::FakePrograms tools_;
};

// The job ends the server's tree; taskkill runs after it for anything that
// left the job, with the process id of our server.
TEST_F(StopWin32, OurServerIsKilledThroughItsJobThenTaskkill) {
  LaunchOptions o = testing::fixture_command({"--children", "2"});
  o.stdout_mode = OutputMode::discard;
  o.contained = true;
  auto child = start_process(o);
  ASSERT_TRUE(child) << child.error();
  const int pid = child->pid();
  app_->state().backend_process.set(std::move(*child));
  std::vector<int> tree;
  ASSERT_TRUE(testing::eventually([&] {
    tree = process_descendants(pid);
    return probe_port() && tree.size() >= 2;
  }));
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(),
              ElementsAre("force_stop_engine", "stopping backend pid=" + std::to_string(pid),
                          "freeing port 8787", "port 8787 free after force_stop_engine"));
  for (int p : tree) EXPECT_TRUE(testing::eventually([&] { return !process_running(p); })) << p;
  const auto taskkill = tools_.calls("taskkill");
  ASSERT_FALSE(taskkill.empty());
  EXPECT_THAT(taskkill.front().args, ElementsAre("/PID", std::to_string(pid), "/T", "/F"));
  EXPECT_EQ(tools_.calls("powershell").size(), 1u);
  EXPECT_EQ(tools_.calls("cmd").size(), 1u);
}

// A listener the cleanup does not end keeps the port: the stop says so.
TEST_F(StopWin32, APortThatStaysOpenIsReportedAfterTheWait) {
  start_fixture({});
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(),
              ElementsAre("force_stop_engine", "freeing port 8787",
                          "WARNING: port 8787 still accepting after force_stop_engine"));
  EXPECT_TRUE(app_->state().engine_liveness.port_open.load());
}

}  // namespace
}  // namespace ov
