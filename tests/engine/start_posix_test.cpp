#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/start.h"
#include "engine/stop.h"
#include "launch_env.h"

namespace ov {
namespace {

using testing::LaunchTest;

class StartPosix : public LaunchTest {
 protected:
  void use_runtime() {
    testing::make_fake_runtime(root_, {});
    env_.set("ORVIK_VASK_RUNTIME", root_.string());
  }
  static constexpr std::string_view kSpawned = "server process spawned (not waiting for health)";
};

TEST_F(StartPosix, ReclaimsThePortFromAListenerThatNeverGetsHealthyThenLaunches) {
  use_runtime();
  auto& foreign = start_fixture({"--health", "none"});
  ASSERT_TRUE(ensure_server_started(*app_));
  EXPECT_EQ(*foreign.wait(), -9);
  const auto lines = log_lines();
  const auto at = [&](std::string_view l) { return std::find(lines.begin(), lines.end(), l); };
  EXPECT_LT(at("reclaiming port 8787"), at("freeing port 8787"));
  EXPECT_LT(at("freeing port 8787"), at("port 8787 is free"));
  EXPECT_LT(at("port 8787 is free"), at(kSpawned));
  EXPECT_NE(at(kSpawned), lines.end());
  const auto s = statuses();
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "Port 8787 is busy — stopping the previous server…");
  EXPECT_EQ(s[1], "Previous server cleared — starting a fresh instance…");
  EXPECT_EQ(s[2], "Starting bundled runtime (" + root_.string() + ")…");
  EXPECT_TRUE(has_record());
  EXPECT_TRUE(testing::eventually(check_health));
}

TEST_F(StartPosix, AListenerThatSurvivesTheReclaimGivesThePortInUseText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener of another user";
  use_runtime();
  env_.unset("OV_FIXTURE_RECORD");  // the other user may not write into our folder
  LaunchOptions o;
  o.program = "setpriv";
  o.args = {"--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            testing::python().string(),
            testing::kFixture.string(),
            "--health",
            "none"};
  o.stdout_mode = OutputMode::discard;
  fixtures_.push_back(std::move(*start_process(o)));
  ASSERT_TRUE(testing::eventually(probe_port));
  app_->state().host_error.set("earlier");
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Port 8787 is already in use, so the local engine cannot start.\n\nPowerShell:\n"
            "Get-NetTCPConnection -LocalPort 8787 -ErrorAction SilentlyContinue |\n"
            "Select-Object OwningProcess -Unique\nStop-Process -Id <pid> -Force\n\n"
            "Then reopen Orvik Vask. Log: " +
                backend_log_path().string());
  EXPECT_TRUE(logged("port 8787 still accepting after reclaim attempt"));
  EXPECT_EQ(app_->state().host_error.get(), "earlier");
  EXPECT_FALSE(has_record());
  EXPECT_TRUE(app_->state().engine_wanted.load());
}

// (Under Wine the cleanup scripts cannot end a listener; see start_win32_test.cpp.)
TEST_F(StartPosix, ExternalModeReclaimsAnUnhealthyListenerFirstThenFindsNothing) {
  use_runtime();
  env_.set("ORVIK_VASK_EXTERNAL", "1");
  start_fixture({"--health", "none"});
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "ORVIK_VASK_EXTERNAL=1 but nothing is listening on http://127.0.0.1:8787");
  EXPECT_TRUE(logged("reclaiming port 8787"));
  EXPECT_FALSE(has_record());
}

}  // namespace
}  // namespace ov
