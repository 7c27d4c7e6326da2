/*
 * Drives ensure_server_started while something already listens on port 8787, and checks the log,
 * the status lines and the returned error. This user's unhealthy listener is stopped, and one that
 * cannot be killed makes the start fail. Another user's server is left alone, or used as it is in
 * external mode. Tests that need a second user run only as root and are skipped otherwise.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/panel.h"
#include "engine/port_owner.h"
#include "engine/probes.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "held_socket_posix.h"
#include "launch_env.h"
#include "platform/process_find.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using testing::LaunchTest;
using ::testing::StartsWith;

class StartPosix : public LaunchTest {
 protected:
  // Builds a runtime with the default options and points the environment at it, so that
  // ensure_server_started finds this one. Must run before the start.
  void use_runtime() {
    testing::make_fake_runtime(root_, {});
    env_.set("ORVIK_VASK_RUNTIME", root_.string());
  }
  // Compared with whole log lines, so it has to match the logged text exactly.
  static constexpr std::string_view kSpawned = "server process spawned (not waiting for health)";
};

TEST_F(StartPosix, ReclaimsThePortFromAListenerThatNeverGetsHealthyThenLaunches) {
  use_runtime();
  // Listens on the port but never answers the health check, and runs as this user, so it may be
  // stopped.
  auto& foreign = start_fixture({"--health", "none"});
  ASSERT_TRUE(ensure_server_started(*app_));
  // Death by a signal is reported as the negated number, so -9 means SIGKILL.
  EXPECT_EQ(*foreign.wait(), -9);
  const auto lines = log_lines();
  const auto at = [&](std::string_view l) { return std::find(lines.begin(), lines.end(), l); };
  EXPECT_LT(at("reclaiming port 8787"), at("freeing port 8787"));
  EXPECT_LT(at("freeing port 8787"), at("port 8787 is free"));
  EXPECT_LT(at("port 8787 is free"), at(kSpawned));
  // A missing line gives end(), which lies behind every found one. The comparisons above fail if
  // one of the first three lines is missing, but would pass without the last, so that one is
  // checked here.
  EXPECT_NE(at(kSpawned), lines.end());
  const auto s = statuses();
  // Guards the indexing below; further statuses may follow these three.
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "Port 8787 is busy — stopping the previous server…");
  EXPECT_EQ(s[1], "Previous server cleared — starting a fresh instance…");
  EXPECT_EQ(s[2], "Starting bundled runtime (" + root_.string() + ")…");
  EXPECT_TRUE(has_record());
  // The start returns without waiting for health, so this polls.
  EXPECT_TRUE(testing::eventually(check_health));
}

// A listener whose socket is ours but whose process is not (it gave up root
// after binding): the cleanup may not kill it, so the port stays taken.
TEST_F(StartPosix, AListenerThatSurvivesTheReclaimGivesThePortInUseText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a process of another user";
  use_runtime();
  const testing::HeldSocket held;
  // Without a real listener the start would find the port free and the test would prove nothing.
  ASSERT_TRUE(held.listening());
  // Planted to show that a failed start only returns its error and leaves an earlier host_error in
  // place.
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
  // The failed start does not withdraw the wish for a running engine.
  EXPECT_TRUE(app_->state().engine_wanted.load());
}

// Another user's studio on the port: nothing is attached, reclaimed, waited for
// or asked, and the start says whose program holds the port.
TEST_F(StartPosix, AnotherUsersServerIsLeftAloneAndTheStartSaysWhoseItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a server of another user";
  use_runtime();
  env_.unset("OV_FIXTURE_RECORD");  // the other user may not write into our folder
  auto& theirs = testing::start_as_nobody(fixtures_);
  // The name is read from the running process because it depends on which Python runs the fixture.
  const std::string who = "(" + executable_name(theirs.pid()) + ", pid " +
                          std::to_string(theirs.pid()) + ", user nobody)";
  app_->state().host_error.set("earlier");

  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Port 8787 is held by another user's program " + who +
                                 ", so the local engine cannot start. Only that user can stop "
                                 "it; then start the server again. Log: " +
                                 backend_log_path().string());
  // An exact match on one line, so a status about stopping or starting a server would fail here,
  // as would extra log lines in the next check.
  EXPECT_THAT(statuses(), ElementsAre(std::string(kHeldByOtherUserStatus)));
  EXPECT_THAT(log_lines(), ElementsAre(std::string(kHeldByOtherUserStatus)));
  EXPECT_EQ(app_->state().host_error.get(), "earlier");
  EXPECT_FALSE(has_record());
  EXPECT_FALSE(app_->state().engine_liveness.healthy.load());

  // Nor does anything else wait on it or ask it.
  for (const bool was_open : {false, true}) {
    // The port does accept connections, yet it must be reported as closed too, whichever state the
    // last poll saw.
    EXPECT_EQ(poll_liveness(was_open), std::make_pair(false, false)) << was_open;
  }
  auto setup = fetch_setup_status();
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(),
            "GET /api/setup: not sent, port 8787 is held by another user's program " + who);
  // The long limit is deliberate: the call must refuse at once, and one that waited would hold the
  // test for up to ten minutes.
  auto api = wait_for_local_api(*app_, std::chrono::seconds(600));
  ASSERT_FALSE(api);
  EXPECT_THAT(api.error(), StartsWith("Port 8787 is held by another user's program " + who));
  // The body carries a token, so the owner of the port has to be checked before anything is sent,
  // not after a failed try.
  auto posted = post_json_with_retry(nullptr, "http://127.0.0.1:8787/api/setup/token",
                                     Json{{"hf_token", "hf_x"}}, std::chrono::seconds(20));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(),
            "POST http://127.0.0.1:8787/api/setup/token: not sent, port 8787 is "
            "held by another user's program " +
                who);

  force_stop_engine(*app_);
  EXPECT_TRUE(logged("port 8787 is held by another user's program " + who +
                     " — left alone by force_stop_engine"));
  // An open port after a stop normally earns this warning, but here it is the expected result.
  EXPECT_FALSE(logged("WARNING: port 8787 still accepting after force_stop_engine"));
  EXPECT_FALSE(app_->state().engine_liveness.port_open.load());
  // No exit to collect means that the other user's server is still running after both the start
  // and the forced stop.
  EXPECT_FALSE(theirs.try_wait()->has_value());
  EXPECT_FALSE(logged("reclaiming port 8787"));
}

// The user chose an outside server: it is used whoever runs it, and the log
// says whose it is.
TEST_F(StartPosix, ExternalModeUsesAnotherUsersServerAndNamesItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a server of another user";
  use_runtime();
  env_.set("ORVIK_VASK_EXTERNAL", "1");
  env_.unset("OV_FIXTURE_RECORD");  // the other user may not write into our folder
  auto& theirs = testing::start_as_nobody(fixtures_);
  // The outcome is started although nothing was spawned: in external mode the server already there
  // counts.
  ASSERT_EQ(ensure_server_started(*app_), StartOutcome::started);
  EXPECT_THAT(log_lines(),
              ElementsAre("ORVIK_VASK_EXTERNAL=1 — not spawning a backend; port 8787 is held by "
                          "another user's program (" +
                          executable_name(theirs.pid()) + ", pid " + std::to_string(theirs.pid()) +
                          ", user nobody)"));
  EXPECT_FALSE(has_record());
  // The reverse of the test before: with ORVIK_VASK_EXTERNAL set, the polls and the setup request
  // do reach the other user's server.
  EXPECT_TRUE(poll_liveness(false).first);
  EXPECT_TRUE(poll_liveness(true).first);
  EXPECT_TRUE(fetch_setup_status());
}

// (Under Wine the cleanup scripts cannot end a listener; see start_win32_test.cpp.)
TEST_F(StartPosix, ExternalModeReclaimsAnUnhealthyListenerFirstThenFindsNothing) {
  // A usable runtime is present, so the missing record shows that external mode, not the lack of a
  // runtime, prevented a launch.
  use_runtime();
  env_.set("ORVIK_VASK_EXTERNAL", "1");
  start_fixture({"--health", "none"});
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  // The unhealthy listener was stopped first, so by the time external mode looks for a server the
  // port is empty and the start fails.
  EXPECT_EQ(started.error(),
            "ORVIK_VASK_EXTERNAL=1 but nothing is listening on http://127.0.0.1:8787");
  EXPECT_TRUE(logged("reclaiming port 8787"));
  EXPECT_FALSE(has_record());
}

}  // namespace
}  // namespace ov
