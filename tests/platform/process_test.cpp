#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

LaunchOptions sh(std::string script) {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

bool eventually_gone(int pid, std::chrono::milliseconds within = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_running(pid);
}

TEST(Process, PassesArgumentsEnvironmentAndWorkingFolderWithoutAShell) {
  testing::TempDir dir;
  auto o = sh("printf '%s|%s|%s|%s' \"$1\" \"$OV_A\" \"$OV_B\" \"$(pwd)\"");
  o.args.push_back("argv0");
  o.args.push_back("two words; $(echo no)");
  o.env = {{"OV_A", "first"}, {"OV_B", "x"}, {"OV_B", "later wins"}};
  o.working_dir = dir.path();
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "two words; $(echo no)|first|later wins|" + dir.path().string());
  EXPECT_EQ(run->exit_code, 0);
}

TEST(Process, ExitCodesAreSignedAndSignalDeathIsNegative) {
  EXPECT_EQ(run_captured(sh("exit 3"))->exit_code, 3);
  EXPECT_EQ(run_captured(sh("exit 75"))->exit_code, 75);
  EXPECT_EQ(run_captured(sh("kill -9 $$"))->exit_code, -9);
  EXPECT_EQ(run_captured(sh("kill -TERM $$"))->exit_code, -15);
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
  LaunchOptions o;
  o.program = "ov-no-such-program";
  auto child = start_process(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  o.program = "/nonexistent/prog";
  EXPECT_EQ(start_process(o).error(), "No such file or directory (os error 2)");
}

TEST(Process, TryWaitIsZeroTimeAndKeepsTheExitCode) {
  auto child = start_process(sh("sleep 0.3; exit 4"));
  ASSERT_TRUE(child);
  const auto t0 = std::chrono::steady_clock::now();
  auto first = child->try_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(*child->wait(), 4);
  EXPECT_EQ(**child->try_wait(), 4);
}

TEST(Process, CapturesBothStreamsInFullAndClosesStdin) {
  auto o = sh("head -c 300000 /dev/zero | tr '\\0' a; echo err >&2; cat; echo done");
  o.stdin_mode = InputMode::closed;
  auto run = run_captured(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 300000u + 5u);
  EXPECT_EQ(run->err, "err\n");
}

TEST(Process, TimeOutKillsTheTree) {
  auto run = run_captured(sh("sleep 30 & echo $!; wait"), 300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  const int grandchild = std::stoi(run->out);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(Process, KillTreeReachesDescendantsThatLeftTheSession) {
  testing::TempDir dir;
  const auto pids = dir / "pids";
  auto o = sh("setsid sh -c 'sleep 30 & echo $! >> " + pids.string() + "; wait' & echo $! >> " +
              pids.string() + "; sleep 30");
  auto child = start_process(o);
  ASSERT_TRUE(child);
  std::vector<int> found;
  for (int i = 0; i < 100 && found.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    found.clear();
    std::ifstream in(pids);
    for (int p; in >> p;) found.push_back(p);
  }
  ASSERT_EQ(found.size(), 2u);
  kill_process_tree(child->pid());
  EXPECT_EQ(*child->wait(), -9);
  for (int p : found) EXPECT_TRUE(eventually_gone(p)) << p;
}

TEST(Process, DroppingTheRecordDoesNotSignalTheProcess) {
  int pid;
  {
    auto child = start_process(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_running(pid));
  kill_process_tree(pid);
  EXPECT_TRUE(eventually_gone(pid));
}

TEST(Process, BelowNormalPriorityRunsAtNicePlusFive) {
  auto o = sh("cut -d' ' -f19 /proc/self/stat");
  o.below_normal_priority = true;
  auto run = run_captured(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(std::stoi(run->out), 5 + ::getpriority(PRIO_PROCESS, 0));
}

}  // namespace
}  // namespace ov
