/*
 * Checks that replacing the stored backend process releases the host's pipe to the old child
 * without ending that child.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/status.h"
#include "platform/process.h"
#include "support/fake_shell.h"

namespace ov {
namespace {

// Each entry in /proc/self/fd is a link naming what the descriptor refers to. The error code form
// skips entries that cannot be read instead of throwing.
bool we_hold(const std::string& link_target) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() == link_target) return true;
  }
  return false;
}

TEST(StatusPosix, StoringANewChildClosesTheOldHandlesButLeavesTheProcessRunning) {
  auto app_ = App::create(std::make_shared<testing::FakeShell>());
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 30"};
  o.stdout_mode = OutputMode::pipe;
  auto first = start_process(o);
  ASSERT_TRUE(first);
  const int first_pid = first->pid();
  // Both ends of a pipe show the same link text, so the child's stdout identifies the host's end.
  const auto pipe = std::filesystem::read_symlink("/proc/" + std::to_string(first_pid) + "/fd/1");
  app_->state().backend_process.set(std::move(*first));
  EXPECT_TRUE(we_hold(pipe.string()));

  o.args = {"-c", "exit 0"};
  auto second = start_process(o);
  ASSERT_TRUE(second);
  const int second_pid = second->pid();
  app_->state().backend_process.set(std::move(*second));
  EXPECT_FALSE(we_hold(pipe.string()));
  // Gives the old child time to die, had closing its pipe ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(process_running(first_pid));
  EXPECT_EQ(app_->state().backend_process.with([](auto& c) { return c->pid(); }), second_pid);
  kill_process_tree(first_pid);
}

}  // namespace
}  // namespace ov
