#include "engine/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "engine/start.h"
#include "host/status.h"
#include "launch_env.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::LaunchTest;

constexpr std::uint64_t kT = 1'700'000'000'000;
constexpr std::string_view kSpawned = "server process spawned (not waiting for health)";
constexpr std::string_view kCrashLine =
    "backend crashed unexpectedly — auto-relaunching studio server";
constexpr std::string_view kCrashStatus =
    "Studio server crashed during work — restarting automatically…";
constexpr std::string_view kGaveUp =
    "Studio server crashed repeatedly (code 1). Toggle the server On to try again, or use Small "
    "Music / shorter tracks.";

class Watch : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    auto clock = testing::quick_clock();
    clock.now_ms = [this] { return now_.load(); };
    set_engine_clock_for_testing(clock);
    testing::make_fake_runtime(root_, {});
    env_.set("ORVIK_VASK_RUNTIME", root_.string());
  }
  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }
  int status_count(std::string_view text) const {
    int n = 0;
    for (const auto& s : statuses()) n += s == text;
    return n;
  }
  // Waits for our server to end the way the panel's status poll notices it,
  // then lets the watcher check once.
  void exit_then_watch() {
    ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
    check_backend_exit(*app_);
  }
  std::optional<std::string> error() { return app_->state().host_error.get(); }
  const CrashRestartBudget& budget() { return app_->state().crash_restart_budget; }

  std::atomic<std::uint64_t> now_{kT};
};

TEST_F(Watch, FourCrashesInTheWindowGetThreeRestartsThenNoMore) {
  env_.set("OV_FIXTURE_EXIT_CODE", "1");
  ASSERT_TRUE(ensure_server_started(*app_));
  for (int crash = 0; crash < 4; ++crash) {
    now_ = kT + crash * 60'000;
    exit_then_watch();
  }
  EXPECT_EQ(count(kCrashLine), 3);
  EXPECT_EQ(count(kSpawned), 4);
  EXPECT_EQ(count("backend process exited code=1"), 4);
  EXPECT_EQ(status_count(kCrashStatus), 3);
  EXPECT_EQ(error(), std::string(kGaveUp));
  EXPECT_FALSE(app_->state().engine_wanted.load());
  EXPECT_EQ(budget().window_start_ms.load(), kT);
  EXPECT_EQ(budget().crash_count.load(), 4u);
  // Given up means given up: later checks restart nothing.
  for (int i = 0; i < 3; ++i) check_backend_exit(*app_);
  EXPECT_FALSE(has_record());
  EXPECT_EQ(count(kSpawned), 4);

  // The user starts it again inside the same window: one crash, and no restart.
  now_ = kT + 300'000;
  ASSERT_TRUE(ensure_server_started(*app_));
  exit_then_watch();
  EXPECT_EQ(count(kCrashLine), 3);
  EXPECT_EQ(budget().crash_count.load(), 5u);

  // Past the window a crash opens a new one and is restarted.
  now_ = kT + 600'001;
  ASSERT_TRUE(ensure_server_started(*app_));
  exit_then_watch();
  EXPECT_EQ(count(kCrashLine), 4);
  EXPECT_EQ(budget().window_start_ms.load(), kT + 600'001);
  EXPECT_EQ(budget().crash_count.load(), 1u);
  EXPECT_TRUE(app_->state().engine_wanted.load());
  EXPECT_EQ(error(), std::nullopt);
}

TEST_F(Watch, ExitCode75IsRelaunchedEvenWhenTheUserStoppedIt) {
  env_.set("OV_FIXTURE_EXIT_CODE", "75");
  ASSERT_TRUE(ensure_server_started(*app_));
  app_->state().engine_wanted.store(false);
  app_->state().engine_stopping.store(true);
  // What the panel would read during the 600 ms pause before the relaunch.
  std::optional<std::string> line_during_pause;
  auto clock = testing::quick_clock();
  clock.sleep = [&](std::chrono::milliseconds d) {
    if (d == 600ms) line_during_pause = get_status_line(*app_);
  };
  set_engine_clock_for_testing(clock);
  exit_then_watch();
  EXPECT_TRUE(logged("backend process exited code=75"));
  EXPECT_TRUE(logged("backend requested clean restart — relaunching"));
  EXPECT_EQ(count(kSpawned), 2);
  EXPECT_EQ(line_during_pause, "Restarting studio server to free memory…");
  EXPECT_EQ(status_count("Restarting studio server to free memory…"), 0) << "stored, not pushed";
  EXPECT_EQ(budget().window_start_ms.load(), 0u);
  EXPECT_EQ(budget().crash_count.load(), 0u);
}

TEST_F(Watch, AnExitAfterTheUserStoppedItIsReportedNotRestarted) {
  env_.set("OV_FIXTURE_EXIT_CODE", "1");
  ASSERT_TRUE(ensure_server_started(*app_));
  app_->state().engine_wanted.store(false);
  exit_then_watch();
  EXPECT_EQ(error(), "Studio server process exited (code 1). Toggle the server On to start again.");
  EXPECT_EQ(count(kSpawned), 1);
  EXPECT_EQ(budget().crash_count.load(), 0u);
}

TEST_F(Watch, ARestartThatCannotFindTheRuntimeSaysSo) {
  env_.set("OV_FIXTURE_EXIT_CODE", "1");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
  std::filesystem::remove_all(root_);
  check_backend_exit(*app_);
  EXPECT_EQ(error(),
            "Studio server crashed (code 1) and auto-restart failed: No bundled "
            "runtime.zip found. Reinstall Orvik Vask. Log: " +
                backend_log_path().string());
  EXPECT_FALSE(app_->state().engine_wanted.load());

  // The same for a clean restart, which leaves EngineWanted as it was.
  testing::make_fake_runtime(root_, {});
  env_.set("OV_FIXTURE_EXIT_CODE", "75");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
  std::filesystem::remove_all(root_);
  check_backend_exit(*app_);
  EXPECT_EQ(error(),
            "Auto-restart failed: No bundled runtime.zip found. Reinstall Orvik Vask. "
            "Log: " +
                backend_log_path().string());
}

// The panel's status query takes a crash's exit, and the user starts a new
// server before the watcher looks: the exit is still logged and counted, once,
// but nothing is restarted and no crash message is shown over the new server.
TEST_F(Watch, AnExitTakenByAStatusQueryDoesNotDisturbANewerServer) {
  env_.set("OV_FIXTURE_EXIT_CODE", "1");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
  env_.unset("OV_FIXTURE_EXIT_CODE");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually(check_health));
  const int newer = app_->state().backend_process.with([](auto& c) { return c->pid(); });
  app_->state().engine_liveness.healthy.store(true);

  for (int check = 0; check < 3; ++check) check_backend_exit(*app_);
  EXPECT_EQ(count("backend process exited code=1"), 1);
  EXPECT_EQ(count("a newer server was started since — leaving it alone"), 1);
  EXPECT_EQ(count(kCrashLine), 0);
  EXPECT_EQ(status_count(kCrashStatus), 0);
  EXPECT_EQ(count(kSpawned), 2);
  EXPECT_EQ(budget().crash_count.load(), 1u);
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_TRUE(app_->state().engine_liveness.healthy.load());
  EXPECT_TRUE(is_backend_running(*app_));
  EXPECT_EQ(app_->state().backend_process.with([](auto& c) { return c->pid(); }), newer);
}

// The real threads, with the pauses shortened: a server that crashes once is
// restarted by the watcher and then seen healthy by the poller.
TEST_F(Watch, TheThreadsRestartACrashedServerAndSeeItHealthy) {
  env_.set("OV_FIXTURE_EXIT_CODE", "3");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
  env_.unset("OV_FIXTURE_EXIT_CODE");
  start_liveness_poller(*app_);
  start_crash_watcher(*app_);
  EXPECT_TRUE(testing::eventually(
      [&] { return app_->state().engine_liveness.healthy.load() && is_backend_running(*app_); }));
  EXPECT_TRUE(logged("backend process exited code=3"));
  EXPECT_EQ(count(kCrashLine), 1);
  EXPECT_GE(shell_->posted(), 2) << "tray relabels";
}

}  // namespace
}  // namespace ov
