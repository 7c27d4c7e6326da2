// A stop (the panel's, the tray's, Quit) while a start still checks the
// runtime's interpreter, and while the crash watcher is about to restart a
// crashed server: what the user sees afterwards, and that nothing of the
// cancelled start is left running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "app/lifecycle.h"
#include "app/tray.h"
#include "commands/panel.h"
#include "engine/launch_env.h"
#include "engine/start.h"
#include "engine/watch.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::Interpreter;
using ::testing::Not;

enum class StopBy { panel, tray, quit };

constexpr std::string_view kChecking =
    "Checking bundled Python (first import can take up to a minute)…";
constexpr std::string_view kLaunching = "Launching studio server process…";
constexpr std::string_view kSpawned = "server process spawned (not waiting for health)";

class StopRaces : public testing::LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    env_.set("ORVIK_VASK_RUNTIME", root_.string());
    ASSERT_TRUE(build_tray(*app_));
  }

  Json panel() { return get_panel_state(*app_); }
  std::string toggle_text() const { return shell_->toggle_item->text(); }
  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }
  void use_interpreter(Interpreter interpreter) {
    std::filesystem::remove_all(root_);
    testing::make_fake_runtime(root_, {.interpreter = interpreter});
  }

  // Stops the way the user chose and waits until that stop has finished.
  void stop(StopBy by) {
    switch (by) {
      case StopBy::panel:
        stop_server(*app_);
        ASSERT_TRUE(
            testing::eventually([&] { return panel()["statusMessage"] == "Server stopped."; }));
        break;
      case StopBy::tray:
        on_tray_menu_event(*app_, "toggle_server");
        ASSERT_TRUE(testing::eventually([&] {
          return logged("port 8787 free after force_stop_engine") &&
                 toggle_text() == "Start server";
        }));
        break;
      case StopBy::quit:
        begin_quit(*app_);
        ASSERT_TRUE(testing::eventually([&] {
          const auto calls = shell_->window_calls();
          return std::find(calls.begin(), calls.end(), "exit 0") != calls.end();
        }));
        break;
    }
  }
};

class StopDuringTheImportCheck
    : public StopRaces,
      public ::testing::WithParamInterface<std::tuple<Interpreter, StopBy>> {};

TEST_P(StopDuringTheImportCheck, CancelsTheStartAtOnceAndANewStartWorks) {
  const auto [interpreter, by] = GetParam();
  use_interpreter(interpreter);
  start_server(*app_);
  ASSERT_TRUE(testing::eventually(testing::hang_marker_alive));
  auto state = panel();
  EXPECT_TRUE(state["starting"]);
  EXPECT_EQ(state["statusMessage"], kChecking);
  // The tray offers the stop while the start is under way.
  relabel_tray_toggle(*app_);
  EXPECT_EQ(toggle_text(), "Stop server");

  stop(by);
  EXPECT_TRUE(testing::eventually([&] { return !testing::hang_marker_alive(); }, 2s));
  EXPECT_TRUE(testing::eventually([&] { return !panel()["starting"].get<bool>(); }, 2s));
  state = panel();
  EXPECT_FALSE(state["running"]);
  EXPECT_FALSE(state["stopping"]);
  EXPECT_EQ(state["lastError"], nullptr);
  if (by == StopBy::panel) {
    EXPECT_EQ(state["statusMessage"], "Server stopped.");
  } else if (by == StopBy::tray) {
    EXPECT_EQ(state["statusMessage"], "Stopping studio server…");
  }
  EXPECT_FALSE(has_record());
  EXPECT_FALSE(app_->state().engine_wanted.load());
  const auto lines = log_lines();
  EXPECT_THAT(lines, Contains("cancelling the start in progress"));
  EXPECT_THAT(lines, Contains("preflight cancelled by a stop"));
  EXPECT_THAT(lines, Contains("start cancelled by a stop — nothing left running"));
  EXPECT_THAT(lines, Not(Contains(std::string(kLaunching))));
  EXPECT_THAT(lines, Not(Contains(std::string(kSpawned))));
  EXPECT_THAT(log_text(), Not(HasSubstr("start_server worker failed")));
  EXPECT_THAT(statuses(), Not(Contains(std::string(kLaunching))));
  if (by == StopBy::quit) return;

  // A Start right after is accepted and brings the server up.
  use_interpreter(Interpreter::python);
  start_server(*app_);
  EXPECT_FALSE(logged("start_server: already in progress"));
  EXPECT_TRUE(testing::eventually([&] { return check_health() && has_record(); }));
  EXPECT_TRUE(testing::eventually([&] { return !panel()["starting"].get<bool>(); }));
  EXPECT_EQ(panel()["lastError"], nullptr);
  EXPECT_EQ(count(std::string(kSpawned)), 1);
}

std::string stop_name(StopBy by) {
  switch (by) {
    case StopBy::panel:
      return "Panel";
    case StopBy::tray:
      return "Tray";
    case StopBy::quit:
      return "Quit";
  }
  return "";
}

void PrintTo(StopBy by, std::ostream* out) {
  *out << stop_name(by);
}

std::string check_case_name(const ::testing::TestParamInfo<std::tuple<Interpreter, StopBy>>& info) {
  const char* probe = std::get<0>(info.param) == Interpreter::hang ? "Writing" : "Silent";
  return std::string(probe) + "Probe" + stop_name(std::get<1>(info.param)) + "Stop";
}

INSTANTIATE_TEST_SUITE_P(
    StopRaces, StopDuringTheImportCheck,
    ::testing::Combine(::testing::Values(Interpreter::hang, Interpreter::hang_closed),
                       ::testing::Values(StopBy::panel, StopBy::tray, StopBy::quit)),
    check_case_name);

// A server that crashed at once; its exit waits for the crash watcher.
class CrashRestart : public StopRaces {
 protected:
  void SetUp() override {
    StopRaces::SetUp();
    use_interpreter(Interpreter::python);
    env_.set("OV_FIXTURE_EXIT_CODE", "1");
    ASSERT_TRUE(ensure_server_started(*app_));
    ASSERT_TRUE(testing::eventually([&] { return !is_backend_running(*app_); }));
    env_.unset("OV_FIXTURE_EXIT_CODE");
  }
  // Runs `during` in the watcher's pause before its crash restart.
  void in_the_restart_pause(std::function<void()> during) {
    auto clock = testing::quick_clock();
    clock.sleep = [during = std::move(during)](std::chrono::milliseconds d) {
      if (d == 900ms) during();
    };
    set_engine_clock_for_testing(clock);
  }
  void expect_stopped_for_good() {
    EXPECT_EQ(count("backend crashed unexpectedly — auto-relaunching studio server"), 1);
    EXPECT_THAT(log_lines(), Contains("start dropped — a stop came after it was asked for"));
    EXPECT_EQ(count(std::string(kSpawned)), 1) << "only the server that crashed";
    EXPECT_FALSE(has_record());
    EXPECT_FALSE(app_->state().engine_wanted.load());
    EXPECT_FALSE(probe_port());
    const auto state = panel();
    EXPECT_FALSE(state["running"]);
    EXPECT_FALSE(state["starting"]);
    EXPECT_EQ(state["lastError"], nullptr);
    // Nor does anything come back later.
    check_backend_exit(*app_);
    EXPECT_EQ(count(std::string(kSpawned)), 1);
  }
};

class StopDuringTheCrashRestartPause : public CrashRestart,
                                       public ::testing::WithParamInterface<StopBy> {};

TEST_P(StopDuringTheCrashRestartPause, IsNotUndone) {
  const StopBy by = GetParam();
  in_the_restart_pause([&] {
    // The liveness poller has not polled since the crash: the tray still offers the stop.
    app_->state().engine_liveness.port_open.store(true);
    stop(by);
  });
  check_backend_exit(*app_);
  if (by == StopBy::panel) {
    EXPECT_EQ(panel()["statusMessage"], "Server stopped.");
  }
  expect_stopped_for_good();
}

INSTANTIATE_TEST_SUITE_P(StopRaces, StopDuringTheCrashRestartPause,
                         ::testing::Values(StopBy::panel, StopBy::tray, StopBy::quit),
                         [](const auto& info) { return stop_name(info.param); });

// In the pause the user starts again, and stops while that start still checks
// the interpreter: the watcher, waiting for that start to finish, then restarts
// nothing.
TEST_F(CrashRestart, AStopWhileTheRestartWaitsForAnotherStartIsNotUndone) {
  std::atomic<bool> paused{false};
  in_the_restart_pause([&] {
    use_interpreter(Interpreter::hang);
    start_server(*app_);
    EXPECT_TRUE(testing::eventually(testing::hang_marker_alive));
    paused = true;
  });
  std::thread watcher([&] { check_backend_exit(*app_); });
  ASSERT_TRUE(testing::eventually([&] { return paused.load(); }));
  std::this_thread::sleep_for(100ms);  // the watcher now waits for the start lock
  stop(StopBy::panel);
  watcher.join();
  EXPECT_THAT(log_lines(), Contains("start cancelled by a stop — nothing left running"));
  EXPECT_TRUE(testing::eventually([] { return !testing::hang_marker_alive(); }, 2s));
  EXPECT_EQ(panel()["statusMessage"], "Server stopped.");
  expect_stopped_for_good();
}

}  // namespace
}  // namespace ov
