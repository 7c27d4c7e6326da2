#include "engine/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engine_env.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::EngineTest;
using testing::eventually;
using ::testing::IsSupersetOf;

class Stop : public EngineTest {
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

TEST_F(Stop, RunWithDeadlineWaitsForAQuickTaskAndLeavesASlowOne) {
  bool ran = false;
  // The deadline is far off: a quick task ends the wait as soon as it is done.
  EXPECT_TRUE(run_with_deadline("quick", 60s, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The slow task is held until the wait has given up on it.
  std::promise<void> release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(
      run_with_deadline("port cleanup", 50ms, [held = release.get_future().share(), finished] {
        held.wait();
        finished->store(true);
      }));
  EXPECT_FALSE(finished->load());
  EXPECT_THAT(log_lines(),
              ElementsAre("port cleanup still running after 50ms — continuing without waiting"));
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST_F(Stop, WithNoServerAtAllTheStopStillRunsItsCleanup) {
  app_->state().engine_wanted.store(true);
  app_->state().engine_liveness.healthy.store(true);
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(), ElementsAre("force_stop_engine", "freeing port 8787",
                                       "port 8787 free after force_stop_engine"));
  EXPECT_FALSE(app_->state().engine_wanted.load());
  EXPECT_FALSE(app_->state().engine_liveness.healthy.load());
  EXPECT_FALSE(app_->state().engine_liveness.port_open.load());
  EXPECT_EQ(shell_->posted(), 1) << "tray relabel";
}

// Our own server ignores SIGTERM and has three descendants, two of them in
// sessions of their own: all of it ends, the record is gone, the port is free.
TEST_F(Stop, OurServerEndsWithItsWholeTree) {
  LaunchOptions o = testing::fixture_command({"--children", "3", "--ignore-term"});
  o.stdout_mode = OutputMode::discard;
  o.contained = true;
  auto child = start_process(o);
  ASSERT_TRUE(child) << child.error();
  const int pid = child->pid();
  app_->state().backend_process.set(std::move(*child));
  std::vector<int> tree;
  ASSERT_TRUE(eventually([&] {
    tree = process_descendants(pid);
    return probe_port() && tree.size() >= 3;
  }));
  tree.push_back(pid);
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(),
              ElementsAre("force_stop_engine", "stopping backend pid=" + std::to_string(pid),
                          "freeing port 8787", "port 8787 free after force_stop_engine"));
  EXPECT_FALSE(app_->state().backend_process.with([](auto& c) { return c.has_value(); }));
  EXPECT_TRUE(eventually([&] { return all_gone(tree); }, 2s));
}

}  // namespace
}  // namespace ov
