/*
 * Checks the host's shared status state and the ways text enters it. set_status stores the line,
 * logs it and emits it to the shell, whereas set_status_line and set_host_error only store. The
 * tests also cover masking of hub tokens, concurrent access, and a log that cannot be written.
 */
#include "host/status.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/token_mask.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  // Sends the log into the temporary folder, so each test starts with no log of its own.
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", dir_.path().string()); }
  // A missing log reads as empty, which lets a test state that nothing was logged.
  std::string log() { return read_file(backend_log_path()).value_or(""); }

  // Members are destroyed in reverse order, so the folder outlives the app and the environment
  // setting that points to it. shell_ must precede app_, whose initializer uses it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  std::shared_ptr<App> app_ = App::create(shell_);
};

TEST_F(StatusTest, StartsEmpty) {
  auto& s = app_->state();
  EXPECT_FALSE(s.backend_process.with([](auto& c) { return c.has_value(); }));
  EXPECT_EQ(s.host_error.get(), std::nullopt);
  EXPECT_EQ(get_status_line(*app_), std::nullopt);
  EXPECT_FALSE(s.quit_flag || s.engine_liveness.healthy || s.engine_liveness.port_open ||
               s.engine_starting || s.engine_stopping || s.engine_wanted ||
               s.configure_state.busy || s.configure_state.done);
  EXPECT_EQ(s.crash_restart_budget.window_start_ms, 0u);
  EXPECT_EQ(s.crash_restart_budget.crash_count, 0u);
  EXPECT_EQ(s.configure_state.last_error.get(), std::nullopt);
  EXPECT_EQ(s.tray_toggle_item.get(), nullptr);
}

TEST_F(StatusTest, SetStatusLogsStoresAndEmitsInOrder) {
  set_status(*app_, "Local API is ready.");
  set_status(*app_, "");
  // An empty status still writes its own line, hence the second newline.
  EXPECT_EQ(log(), "Local API is ready.\n\n");
  EXPECT_EQ(get_status_line(*app_), "");  // empty, not none
  const auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "backend-status");
  // The payload is a JSON document, so even a plain text arrives in quotes.
  EXPECT_EQ(events[0].payload_json, "\"Local API is ready.\"");
  EXPECT_EQ(events[1].payload_json, "\"\"");
}

TEST_F(StatusTest, FailedEmitAndInvalidUtf8AreHarmless) {
  shell_->emit_succeeds = false;
  set_status(*app_, "bad \xFF byte — “quoted”");
  EXPECT_EQ(get_status_line(*app_), "bad \xFF byte — “quoted”");
  // 0xFF cannot occur in UTF-8, so the event carries U+FFFD (EF BF BD) in its place, while the
  // stored line keeps the raw byte.
  EXPECT_EQ(shell_->events().at(0).payload_json, "\"bad \xEF\xBF\xBD byte — “quoted”\"");
}

TEST_F(StatusTest, StatusLineAndHostErrorAreStoredOnly) {
  set_status_line(*app_, "Server ready.");
  set_host_error(*app_, "boom");
  EXPECT_EQ(get_status_line(*app_), "Server ready.");
  EXPECT_EQ(app_->state().host_error.get(), "boom");
  set_status_line(*app_, std::nullopt);
  set_host_error(*app_, std::nullopt);
  EXPECT_EQ(get_status_line(*app_), std::nullopt);
  EXPECT_EQ(app_->state().host_error.get(), std::nullopt);
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_EQ(log(), "");
}

// However a text that quotes a studio's answer is stored or sent, the panel and
// the log see the token masked.
TEST_F(StatusTest, ShownTextsTheEventAndTheLogNeverCarryAToken) {
  const std::string token = "hf_ShownTextToken0123456789";
  // Masking works on remembered tokens, so this comes before any text that quotes one.
  remember_hub_token(token);
  set_status(*app_, "studio said " + token);
  EXPECT_EQ(get_status_line(*app_), "studio said hf_…");
  EXPECT_EQ(shell_->events().at(0).payload_json, "\"studio said hf_…\"");
  EXPECT_EQ(log(), "studio said hf_…\n");
  auto& s = app_->state();
  set_host_error(*app_, token + " refused");
  s.configure_state.last_error.set("POST failed: " + token);
  // Writes through the lock without any setter, so the mask has to come from the field itself.
  s.status_line.with([&](std::optional<std::string>& line) { line = token; });
  EXPECT_EQ(s.host_error.get(), "hf_… refused");
  EXPECT_EQ(s.configure_state.last_error.get(), "POST failed: hf_…");
  EXPECT_EQ(get_status_line(*app_), "hf_…");
}

// Each text is one letter repeated 100 times, so a mix of two writes would show as differing
// letters.
TEST_F(StatusTest, ConcurrentWritersNeverTearAText) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        set_status_line(*app_, std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (int i = 0; i < 500; ++i) {
    auto s = get_status_line(*app_);
    // No writer may have run yet, in which case there is no line to compare.
    if (s) {
      EXPECT_EQ(*s, std::string(100, (*s)[0]));
    }
  }
  for (auto& th : threads) th.join();
}

TEST_F(StatusTest, AnUnwritableLogIsShownAsTheStatusLine) {
  // Installs a process-wide handler that refers to this test's app; the last line takes it out
  // again before the app goes.
  show_log_failures_in_status(*app_);
  host_log("writable");  // whatever an earlier test left failing has recovered
  const auto path = backend_log_path();
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder where the file should be
  ::testing::internal::CaptureStderr();
  host_log("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto line = get_status_line(*app_);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("Cannot write the log " + path_text_lossy(path) + ": ")) << *line;
  // The same message goes to stderr, once and with a newline.
  EXPECT_EQ(err, *line + "\n");
  // With the folder gone the next write succeeds, so no failure is carried into later tests.
  std::filesystem::remove(path);
  host_log("back");
  on_log_failure(nullptr);
}

}  // namespace
}  // namespace ov
