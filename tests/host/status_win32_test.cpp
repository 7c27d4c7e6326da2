#include <gtest/gtest.h>

#include <thread>

#include "host/status.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/fake_shell.h"

namespace ov {
namespace {

// The old record's handles go; its process runs on, and the new child's pipe
// is the only one left open to the host.
TEST(StatusWin32, StoringANewChildLeavesTheOldProcessRunning) {
  auto app = App::create(std::make_shared<testing::FakeShell>());
  auto o = testing::child({"sleep", "30000"});
  o.stdout_mode = OutputMode::pipe;
  auto first = start_process(o);
  ASSERT_TRUE(first);
  const int first_pid = first->pid();
  app->state().backend_process.set(std::move(*first));
  auto second = start_process(testing::child({"exit", "0"}));
  ASSERT_TRUE(second);
  const int second_pid = second->pid();
  app->state().backend_process.set(std::move(*second));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(process_running(first_pid));
  EXPECT_EQ(app->state().backend_process.with([](auto& c) { return c->pid(); }), second_pid);
  kill_process_tree(first_pid);
}

}  // namespace
}  // namespace ov
