/*
 * Checks that a start on Windows gives up with instructions for the user, and launches nothing,
 * when port 8787 stays taken after the attempt to reclaim it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/start.h"
#include "launch_env.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using testing::LaunchTest;

// Windows' cleanup tools are fakes that end nothing, so the listener stays.
TEST_F(LaunchTest, AListenerThatSurvivesTheReclaimGivesThePortInUseText) {
  testing::FakePrograms tools;
  for (const char* tool : {"taskkill", "powershell", "cmd"}) tools.add(tool, {});
  testing::make_fake_runtime(root_, {});
  env_.set("ORVIK_VASK_RUNTIME", root_.string());
  // The fixture holds the port open but never becomes healthy, so the start cannot attach to it
  // and has to try the reclaim.
  start_fixture({"--health", "none"});
  app_->state().host_error.set("earlier");
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Port 8787 is already in use, so the local engine cannot start.\n\nPowerShell:\n"
            "Get-NetTCPConnection -LocalPort 8787 -ErrorAction SilentlyContinue |\n"
            "Select-Object OwningProcess -Unique\nStop-Process -Id <pid> -Force\n\n"
            "Then reopen Orvik Vask. Log: " +
                backend_log_path().string());
  EXPECT_TRUE(logged("reclaiming port 8787"));
  EXPECT_TRUE(logged("port 8787 still accepting after reclaim attempt"));
  EXPECT_EQ(statuses().at(0), "Port 8787 is busy — stopping the previous server…");
  EXPECT_EQ(app_->state().host_error.get(), "earlier");
  EXPECT_FALSE(has_record());
  // A single PowerShell call shows that the reclaim is tried once and not repeated while the port
  // stays busy.
  EXPECT_EQ(tools.calls("powershell").size(), 1u);
}

}  // namespace
}  // namespace ov
