/*
 * Runs ensure_server_started and wait_for_local_api for real against fake interpreters and fixture
 * servers on port 8787. A test that expects a launch calls use_runtime first, while one that needs
 * a server already listening calls start_fixture. Each then judges the call by its result and by
 * what it left behind: log lines, status texts, the process record and the flags in the shared
 * state. Several tests seed host_error with "earlier" beforehand, which shows whether the call
 * cleared it or left it alone.
 */
#include "engine/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/stop.h"
#include "launch_env.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LaunchTest;
using ::testing::Not;

class Start : public LaunchTest {
 protected:
  void use_runtime() {
    testing::make_fake_runtime(root_, {});
    env_.set("ORVIK_VASK_RUNTIME", root_.string());
  }
  // Compares whole lines, so a line that merely contains the text does not count. Each match adds
  // a bool as 1.
  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }
  std::string no_runtime_text() const {
    return "No bundled runtime.zip found. Reinstall Orvik Vask. Log: " +
           backend_log_path().string();
  }
  // Logged once for each launch, so counting this line counts the servers spawned.
  static constexpr std::string_view kSpawned = "server process spawned (not waiting for health)";
};

TEST_F(Start, AttachesToAHealthyServerItDidNotStart) {
  use_runtime();
  start_fixture({});
  app_->state().host_error.set("earlier");
  ASSERT_TRUE(ensure_server_started(*app_));
  EXPECT_THAT(log_lines(), ElementsAre("server already healthy — attaching"));
  EXPECT_FALSE(has_record());
  EXPECT_TRUE(app_->state().engine_liveness.healthy.load());
  EXPECT_TRUE(app_->state().engine_liveness.port_open.load());
  EXPECT_TRUE(app_->state().engine_wanted.load());
  EXPECT_EQ(app_->state().host_error.get(), std::nullopt);
}

// A stop that comes just as the launch is about to check the interpreter: the
// check is killed as soon as it starts, and nothing is spawned after it.
TEST_F(Start, AStopJustBeforeTheImportCheckSpawnsNothing) {
  use_runtime();
  std::thread stopper;
  auto clock = testing::quick_clock();
  // The hook holds the launch until the stop has ended the start in progress, and then returns the
  // limit unchanged. It must run only once in a test: assigning to a std::thread that is still
  // joinable ends the program.
  clock.limit = [&](std::chrono::milliseconds limit) {
    stopper = std::thread([&] { force_stop_engine(*app_); });
    testing::eventually([&] { return !app_->state().launch_control.start_in_progress(); });
    return limit;
  };
  set_engine_clock_for_testing(clock);
  // A cancelled start is a value of the result, not an error, so a plain truth check would not
  // tell it from a launch.
  EXPECT_EQ(ensure_server_started(*app_), StartOutcome::cancelled);
  stopper.join();
  EXPECT_THAT(log_lines(), Contains("preflight cancelled by a stop"));
  EXPECT_THAT(log_lines(), Not(Contains(std::string(kSpawned))));
  EXPECT_THAT(statuses(), Not(Contains("Launching studio server process…")));
  EXPECT_FALSE(has_record());
  EXPECT_FALSE(probe_port());
  EXPECT_FALSE(app_->state().engine_wanted.load());
}

TEST_F(Start, LeavesOurOwnStartingServerAlone) {
  use_runtime();
  // This child runs without serving the port, like our own server before it is ready. The start
  // must recognise it by the process alone and return before it logs anything.
  auto ours = start_process(testing::lingering_child());
  ASSERT_TRUE(ours) << ours.error();
  keep(std::move(*ours));
  ASSERT_TRUE(ensure_server_started(*app_));
  EXPECT_THAT(log_lines(), IsEmpty());
  EXPECT_TRUE(has_record());
}

TEST_F(Start, ExternalModeNeverLaunches) {
  use_runtime();
  app_->state().host_error.set("earlier");
  for (const char* on : {"1", "yes", "TRUE"}) {
    env_.set("ORVIK_VASK_EXTERNAL", on);
    auto started = ensure_server_started(*app_);
    ASSERT_FALSE(started) << on;
    EXPECT_EQ(started.error(),
              "ORVIK_VASK_EXTERNAL=1 but nothing is listening on http://127.0.0.1:8787");
  }
  EXPECT_EQ(count("ORVIK_VASK_EXTERNAL=1 — not spawning a backend"), 3);
  // A refused start hands its error to the caller only, and the stored one stays. A successful
  // attach clears it.
  EXPECT_EQ(app_->state().host_error.get(), "earlier");
  EXPECT_THAT(log_text(), Not(HasSubstr("probe ORVIK_VASK_RUNTIME")));

  // Anything but the three words is normal operation.
  env_.set("ORVIK_VASK_EXTERNAL", " 1");
  // The value is not trimmed: " 1" with its leading space differs from "1", so the runtime set up
  // at the top is launched.
  ASSERT_TRUE(ensure_server_started(*app_));
  EXPECT_TRUE(has_record());
}

TEST_F(Start, WithoutARuntimeNothingStarts) {
  app_->state().host_error.set("earlier");
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), no_runtime_text());
  EXPECT_EQ(app_->state().host_error.get(), "earlier");
  EXPECT_FALSE(has_record());
  // The failed start still leaves the engine marked as wanted.
  EXPECT_TRUE(app_->state().engine_wanted.load());
}

TEST_F(Start, ARuntimeDeletedBetweenStartsIsNoLongerFound) {
  use_runtime();
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually(check_health));
  force_stop_engine(*app_);
  // The server is stopped first because Windows does not delete the executable of a running
  // process. The variable still names root_, so the second start has to look at the disk again.
  std::filesystem::remove_all(root_);
  auto again = ensure_server_started(*app_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), no_runtime_text());
}

// The start worker, the tray worker and the crash watcher may call at once:
// one launches, the other finds that server through the running record.
TEST_F(Start, ConcurrentStartsLaunchOnce) {
  use_runtime();
  Result<StartOutcome> results[3];
  std::vector<std::thread> callers;
  // Each thread writes to its own array element, so the results need no lock, and they are read
  // only after the joins.
  for (auto& r : results) callers.emplace_back([&] { r = ensure_server_started(*app_); });
  for (auto& t : callers) t.join();
  // Callers that found the running server also get started, so only the spawn count below shows
  // that there was one launch.
  for (const auto& r : results) EXPECT_EQ(r, StartOutcome::started);
  EXPECT_EQ(count(std::string(kSpawned)), 1);
}

TEST_F(Start, AServerThatFloodsItsOutputStaysUnderControl) {
  use_runtime();
  env_.set("OV_FIXTURE_FLOOD", "1");
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(testing::eventually(probe_port));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(is_backend_running(*app_));
  force_stop_engine(*app_);
  EXPECT_TRUE(logged("port 8787 free after force_stop_engine"));
  // More than 100,000 bytes in the log show that the flood really reached it before the stop.
  EXPECT_GT(std::filesystem::file_size(backend_log_path()), 100'000u);
}

class LocalApi : public LaunchTest {};

TEST_F(LocalApi, IsReadyAfterThreeGoodAnswersInARow) {
  start_fixture({});
  ASSERT_TRUE(wait_for_local_api(*app_, 30s));
  const auto s = statuses();
  // Guards front() and back(), which are undefined on an empty vector.
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.front(), "Waiting for local API… 0s (PyTorch install can take several minutes)");
  EXPECT_EQ(s.back(), "Local API is ready.");
}

struct ApiCase {
  std::vector<std::string> fixture;  // empty: nothing listening
  std::string problem;               // empty: any
};

TEST_F(LocalApi, TimesOutWithTheLastProblem) {
  const std::string prefix = "Timed out waiting for local API (http://127.0.0.1:8787). ";
  const std::string suffix = "\nLog: " + backend_log_path().string();
  const ApiCase cases[] = {
      {{}, "health not ready"},
      {{"--health", "none"}, "port open but health not ready"},
      {{"--setup", "error"}, "/api/setup returned 500"},
      // 200, 200, 500, ...: the count starts over, so three in a row never come.
      {{"--setup", "flaky"}, ""},
  };
  for (const auto& c : cases) {
    if (!c.fixture.empty()) start_fixture(c.fixture);
    auto r = wait_for_local_api(*app_, 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_TRUE(r.error().ends_with(suffix)) << r.error();
    // The flaky server's last problem depends on which answer came just before the 2 s limit, so
    // only the prefix and suffix are checked for it.
    if (!c.problem.empty()) {
      EXPECT_EQ(r.error(), prefix + c.problem + suffix);
    }
    for (auto& f : fixtures_) {
      (void)f.kill();
      (void)f.wait();
    }
    fixtures_.clear();
    // The next case may start only once the port is closed, or the old listener could answer in
    // its place.
    ASSERT_TRUE(testing::eventually([] { return !probe_port(); }));
  }
}

}  // namespace
}  // namespace ov
