/*
 * Runs the host's startup, window-close and tray handlers against a fake shell and a temporary
 * data folder. Every test reads the outcome from outside: the window calls and tray description
 * the shell recorded, the fields of the App's state, and the text of the log. The shell is shared
 * between the test and the App, so a test can change its answers between two events. Window calls
 * add up over a test, so later expectations include the earlier calls.
 */
#include "app/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/tray.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "storage/locations.h"
#include "support/child.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// googletest builds a new fixture for each test, so neither log lines nor window calls carry over.
// Members are destroyed in reverse order: the App goes first and the folder last.
class LifecycleTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so App::create has already returned when the variable is
  // set; the handlers a test calls then find the temporary folder.
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", dir_.path().string()); }
  // A log that cannot be read gives an empty text, so a missing line shows up as a failed
  // expectation.
  std::string log() { return read_file(backend_log_path()).value_or(""); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  std::shared_ptr<App> app_ = App::create(shell_);
};

TEST_F(LifecycleTest, StartupWritesTheBannerAndWelcomeStateAndBuildsTheTray) {
  // The snake_case keys are the aliases parse_host_prefs accepts beside welcomeCompleted and
  // modelId. The temporary stream closes at the end of the statement, so the file is complete
  // before startup reads it.
  std::ofstream(dir_ / "host.json") << R"({"welcome_completed": true, "model_id": "medium"})";
  ASSERT_TRUE(run_startup_routine(*app_));
  const std::string text = log();
  EXPECT_TRUE(text.starts_with(
      "---- Orvik Vask host panel start ----\nexe: " + path_text_lossy(*current_exe()) + "\n"))
      << text;
  EXPECT_THAT(text, HasSubstr("\nwelcome_completed=true model=Some(\"medium\")\n"));
  const auto tray = shell_->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Orvik Vask — close hides to tray; use Quit to stop the server");
  // Must be an ASSERT: the lines below index into the menu.
  ASSERT_EQ(tray->menu.size(), 5u);
  EXPECT_EQ(tray->menu[0].text, "Start server");
  EXPECT_EQ(tray->menu[1].id, "");
  EXPECT_EQ(tray->menu[2].id + "=" + tray->menu[2].text, "open_ui=Open UI");
  EXPECT_EQ(tray->menu[4].id + "=" + tray->menu[4].text, "quit=Quit Orvik Vask");
  EXPECT_EQ(tray->quit_item_id, "quit");  // what the window's Ctrl+Q chooses
  // Compares identity, not text: a relabel through the state has to reach the very item the tray
  // shows.
  EXPECT_EQ(app_->state().tray_toggle_item.get(), shell_->toggle_item);
  EXPECT_THAT(shell_->window_calls(), ElementsAre("icon"));
}

TEST_F(LifecycleTest, UnreadablePreferencesLogDefaultsAndATrayFailureAbortsStartup) {
  // parse_host_prefs answers a leading byte-order mark with the defaults, so the tray failure
  // alone stops startup here.
  std::ofstream(dir_ / "host.json") << "\xEF\xBB\xBF{}";
  shell_->tray_succeeds = false;
  auto started = run_startup_routine(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "tray refused");
  EXPECT_THAT(log(), HasSubstr("\nwelcome_completed=false model=None\n"));
}

// The wait comes before the return, so the id belongs to a process that has ended.
int ended_process_id() {
  auto child = start_process(testing::child_exiting_with(0));
  (void)child->wait();
  return child->pid();
}

// Another host sharing the folder may be writing right now: only what a writer
// that ended left behind goes, since it may hold the token.
TEST_F(LifecycleTest, StartupRemovesTheTemporaryFilesOfEndedWriters) {
  auto other_host = start_process(testing::sleeping_child(30));
  ASSERT_TRUE(other_host);
  const std::string ended = std::to_string(ended_process_id());
  const std::string live = std::to_string(other_host->pid());
  // The live writer's file is made as old as the others, so its age cannot be what spares it.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const std::string& name :
       {"settings.json.tmp-" + ended + "-0", "host.json.tmp-" + ended + "-3",
        "settings.json.tmp-" + live + "-0"}) {
    std::ofstream(dir_ / name) << R"({"hf_token": "hf_secret"})";
    std::filesystem::last_write_time(dir_ / name, old);
  }
  ASSERT_TRUE(run_startup_routine(*app_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("settings.json.tmp-" + ended + "-0")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("host.json.tmp-" + ended + "-3")));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ("settings.json.tmp-" + live + "-0")));
  EXPECT_THAT(log(), HasSubstr("\nremoved stale temporary file " +
                               (dir_ / ("settings.json.tmp-" + ended + "-0")).string() + "\n"));
  // Ends the sleeping child now instead of waiting out its sleep.
  kill_process_tree(other_host->pid());
  (void)other_host->wait();
}

TEST_F(LifecycleTest, CloseHidesToTrayUntilQuitWasChosen) {
  EXPECT_TRUE(on_window_close_requested(*app_));
  EXPECT_THAT(shell_->window_calls(), ElementsAre("hide"));
  // Compared whole: startup did not run here, so no banner precedes the line.
  EXPECT_EQ(log(), "window close → hide to tray (server kept running)\n");
  on_exit_requested(*app_);
  EXPECT_TRUE(app_->state().quit_flag);
  EXPECT_FALSE(on_window_close_requested(*app_));
  EXPECT_THAT(shell_->window_calls(), ElementsAre("hide"));
}

TEST_F(LifecycleTest, CloseMinimisesWhileNoNotificationAreaShowsTheIcon) {
  shell_->tray_visible = false;
  EXPECT_TRUE(on_window_close_requested(*app_));
  EXPECT_THAT(shell_->window_calls(), ElementsAre("minimize"));
  EXPECT_EQ(log(),
            "window close → hide to tray (server kept running)\n"
            "no notification area shows the tray icon — window minimised instead of hidden\n");
  // The shell's answer is asked at every close: an icon that came back counts.
  shell_->tray_visible = true;
  EXPECT_TRUE(on_window_close_requested(*app_));
  EXPECT_THAT(shell_->window_calls(), ElementsAre("minimize", "hide"));
}

TEST_F(LifecycleTest, OpenUiAndLeftClickShowTheWindowRightClickRelabels) {
  on_tray_menu_event(*app_, "open_ui");
  EXPECT_THAT(shell_->window_calls(), ElementsAre("icon", "unminimize", "show", "focus"));
  on_tray_icon_event(*app_, TrayIconEvent::left_press);
  on_tray_icon_event(*app_, TrayIconEvent::pointer_move);
  // Still the four calls of "open_ui": press and move add none, while the release below adds four
  // more, making eight.
  EXPECT_EQ(shell_->window_calls().size(), 4u);
  on_tray_icon_event(*app_, TrayIconEvent::left_release);
  EXPECT_EQ(shell_->window_calls().size(), 8u);

  ASSERT_TRUE(build_tray(*app_));
  // No server was started by this test; the open port alone turns the label to "Stop server".
  app_->state().engine_liveness.port_open = true;  // someone else's server holds the port
  on_tray_icon_event(*app_, TrayIconEvent::right_press);
  EXPECT_EQ(shell_->toggle_item->text(), "Stop server");
  app_->state().engine_liveness.port_open = false;
  request_tray_relabel(*app_);
  EXPECT_EQ(shell_->toggle_item->text(), "Start server");
  on_tray_menu_event(*app_, "launch_rockets");
  EXPECT_THAT(log(), HasSubstr("tray menu unhandled id=launch_rockets\n"));
}

}  // namespace
}  // namespace ov
