#include "engine/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine_env.h"
#include "platform/process_find.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EngineTest;
using testing::eventually;

class StopPosix : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    testing::use_quick_pauses();
  }
  static bool all_gone(const std::vector<int>& pids) {
    for (int p : pids) {
      if (process_running(p)) return false;
    }
    return true;
  }
};

// A foreign listener and stray engine processes are killed; a process of
// another user with the engine's name is left alone.
TEST_F(StopPosix, FreePortKillsForeignListenersAndStrayEnginesOfThisUserOnly) {
  auto& listener = start_fixture({"--children", "1"});
  std::vector<int> listener_tree;
  ASSERT_TRUE(
      eventually([&] { return !(listener_tree = process_descendants(listener.pid())).empty(); }));
  listener_tree.push_back(listener.pid());

  std::filesystem::copy_file("/bin/sleep", dir_ / "OrvikVaskServer");
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  LaunchOptions stray;
  stray.program = dir_ / "OrvikVaskServer";
  stray.args = {"300"};
  auto own = start_process(stray);
  ASSERT_TRUE(own);
  std::optional<ChildProcess> foreign;
  if (::geteuid() == 0) {
    LaunchOptions other = stray;
    other.program = "setpriv";
    other.args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                  (dir_ / "OrvikVaskServer").string(), "300"};
    auto started = start_process(other);
    ASSERT_TRUE(started) << started.error();
    foreign = std::move(*started);
    ASSERT_TRUE(eventually([&] {
      return !process_owned_by_current_user(foreign->pid()) && process_running(foreign->pid());
    }));
  }

  free_port();
  EXPECT_THAT(log_lines(), ElementsAre("freeing port 8787"));
  EXPECT_TRUE(eventually([&] { return all_gone(listener_tree); }, 2s));
  EXPECT_EQ(*own->wait(), -9);
  EXPECT_TRUE(eventually([] { return !probe_port(); }, 2s));
  if (foreign) {
    EXPECT_TRUE(process_running(foreign->pid()));
    (void)foreign->kill();
    (void)foreign->wait();
  }
}

// A listener the cleanup may not kill keeps the port: the stop says so.
TEST_F(StopPosix, APortThatStaysOpenIsReportedAfterTheWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener of another user";
  LaunchOptions o;
  o.program = "setpriv";
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", testing::python().string(),
            testing::kFixture.string()};
  o.stdout_mode = OutputMode::discard;
  auto other = start_process(o);
  ASSERT_TRUE(other);
  fixtures_.push_back(std::move(*other));
  ASSERT_TRUE(eventually(probe_port));
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(),
              ElementsAre("force_stop_engine", "freeing port 8787",
                          "WARNING: port 8787 still accepting after force_stop_engine"));
  EXPECT_TRUE(app_->state().engine_liveness.port_open.load());
}

}  // namespace
}  // namespace ov
