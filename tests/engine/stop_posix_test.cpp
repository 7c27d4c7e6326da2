#include "engine/stop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/panel.h"
#include "engine_env.h"
#include "held_socket_posix.h"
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
  if (::geteuid() != 0) GTEST_SKIP() << "needs a process of another user";
  const testing::HeldSocket held;
  ASSERT_TRUE(held.listening());
  force_stop_engine(*app_);
  EXPECT_THAT(log_lines(),
              ElementsAre("force_stop_engine", "freeing port 8787",
                          "WARNING: port 8787 still accepting after force_stop_engine"));
  EXPECT_TRUE(app_->state().engine_liveness.port_open.load());
}

// Another user's server is not this host's to stop or wait for: the Stop ends
// at once, reports our server stopped and leaves theirs running.
TEST_F(StopPosix, AStopLeavesAnotherUsersServerAloneWithoutWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a server of another user";
  auto& theirs = testing::start_as_nobody(fixtures_);
  stop_server(*app_);
  // The worker's last word: the port message, or this.
  ASSERT_TRUE(eventually([&] { return app_->state().status_line.get() == "Server stopped."; }));
  const std::string who = "(" + executable_name(theirs.pid()) + ", pid " +
                          std::to_string(theirs.pid()) + ", user nobody)";
  EXPECT_THAT(log_lines(),
              ElementsAre("---- stop_server ----", "force_stop_engine", "freeing port 8787",
                          "port 8787 is held by another user's program " + who +
                              " — left alone by force_stop_engine"));
  EXPECT_EQ(app_->state().host_error.get(), std::nullopt);
  EXPECT_FALSE(app_->state().engine_liveness.port_open.load());
  EXPECT_FALSE(theirs.try_wait()->has_value());
}

}  // namespace
}  // namespace ov
