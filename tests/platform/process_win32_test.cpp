/*
 * Checks starting, capturing, waiting and killing on Windows, with a small test child whose first
 * argument picks what it does, such as printing its arguments, sleeping, crashing or spawning
 * descendants whose pids end up in a file. Tests that call kill_process_tree directly put a fake
 * taskkill in place first, so the real tool is not run and its call can be inspected. A killed
 * child reports exit code 1 here, as Windows has no signal number to give.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/child.h"
#include "support/fake_programs.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::child;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::fields;
using ::testing::StartsWith;

// A process may remain visible for a moment after it was ended, hence the polling; the last look
// covers an end during the final sleep.
bool eventually_gone(int pid, std::chrono::milliseconds within = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_running(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_running(pid);
}

// Waits up to 5 seconds, 250 rounds of 20 ms, for `count` numbers and starts the list over on each
// round so that none is counted twice. On running out of time it returns what it has, so callers
// must check the size first.
std::vector<int> pids_in(const std::filesystem::path& file, size_t count) {
  std::vector<int> found;
  for (int i = 0; i < 250 && found.size() < count; ++i) {
    std::this_thread::sleep_for(20ms);
    found.clear();
    std::ifstream in(file);
    for (int p; in >> p;) found.push_back(p);
  }
  return found;
}

// Whatever the characters, the child reads back exactly the arguments given.
TEST(Process, ArgumentsSurviveTheCommandLineExactly) {
  // Windows passes a single command line that the child splits again, and these entries strain
  // that: an empty argument vanishes unless quoted, and a backslash at the end would escape the
  // closing quote. The ones with % and & would change only if a command interpreter stood in
  // between.
  const std::vector<std::string> args = {"plain",         "two words",     "",
                                         "quote\"inside", "\"quoted\"",    "back\\slash",
                                         "trail\\",       "trail space\\", "\\\\server\\share\\",
                                         "tab\there",     "100%PATH%",     "a&b|c<d>e^f",
                                         "ユーザー",      "{ $_.Name }"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  auto run = run_captured(child(call));
  ASSERT_TRUE(run) << run.error();
  auto got = fields(run->out);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());  // the raw command line
  EXPECT_EQ(got, args);
}

TEST(Process, EnvironmentAndWorkingFolderReachTheChild) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("OV_INHERITED", "from the host");
  auto o = child({"env", "OV_A", "ov_b", "OV_INHERITED", "OV_UNSET"});
  // Names compare without case, as Windows does: the later entry wins.
  o.env = {{"OV_A", "first"}, {"OV_B", "x"}, {"ov_b", "later wins"}};
  o.working_dir = dir.path();
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "first\nlater wins\nfrom the host\n<unset>\n");
  auto cwd = run_captured([&] {
    auto c = child({"cwd"});
    c.working_dir = dir.path();
    return c;
  }());
  ASSERT_TRUE(cwd);
  // Compares the folders themselves, not their text, so another spelling of the same path passes.
  EXPECT_TRUE(std::filesystem::equivalent(cwd->out, dir.path())) << cwd->out;
}

// The system's exit codes are unsigned 32-bit numbers and are read here as signed: 0xC0000005 is
// 3221225477, and less 4294967296 that is -1073741819.
TEST(Process, ExitCodesAreSigned32BitNumbers) {
  EXPECT_EQ(run_captured(child({"exit", "3"}))->exit_code, 3);
  EXPECT_EQ(run_captured(child({"exit", "75"}))->exit_code, 75);
  EXPECT_EQ(run_captured(child({"exit", "-2"}))->exit_code, -2);
  // 0xC0000005, an access violation.
  EXPECT_EQ(run_captured(child({"crash"}))->exit_code, -1073741819);
  auto sleeper = start_process(child({"sleep", "30000"}));
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(sleeper->kill());
  EXPECT_EQ(*sleeper->wait(), 1);
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
  LaunchOptions o;
  o.program = "ov-no-such-program";
  auto child = start_process(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), os_error_text(ERROR_FILE_NOT_FOUND));
  o.program = "Z:\\nonexistent\\prog.exe";
  // A full path in a folder that does not exist must give the same text as a name that is not on
  // PATH.
  EXPECT_EQ(start_process(o).error(), os_error_text(ERROR_FILE_NOT_FOUND));
}

// Programs are found on PATH only: never in the working folder, where anyone
// who can drop a file could plant one.
TEST(Process, TheWorkingFolderIsNotSearched) {
  testing::TempDir dir;
  std::filesystem::copy_file(testing::kTestChild, dir / "ov-planted.exe");
  // Put back before the check, because the working folder belongs to the whole process and Windows
  // does not remove a folder that is in use as one.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  LaunchOptions o;
  o.program = "ov-planted";
  auto planted = start_process(o);
  std::filesystem::current_path(previous);
  EXPECT_FALSE(planted);
}

TEST(Process, TryWaitIsZeroTimeAndKeepsTheExitCode) {
  // Sleeps 300 ms and then exits with 4, so a try_wait that blocked until the end would exceed the
  // 100 ms allowed below.
  auto c = start_process(child({"sleep", "300", "4"}));
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  auto first = c->try_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(*c->wait(), 4);
  EXPECT_EQ(**c->try_wait(), 4);
}

TEST(Process, CapturesBothStreamsInFullAndClosesStdin) {
  // The amount is chosen to overfill a pipe's buffer, so both streams must be read while the child
  // runs. The 5 further bytes are done and its newline.
  auto o = child({"emit", "300000"});
  o.stdin_mode = InputMode::closed;
  auto run = run_captured(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 300000u + 5u);
  EXPECT_THAT(run->out, EndsWith("done\n"));
  EXPECT_EQ(run->err, "err\n");
}

TEST(Process, TimeOutKillsTheTree) {
  testing::TempDir dir;
  // The bound must leave the child time to get both pids into the file, since the tree is dead
  // once the call returns.
  auto run = run_captured(child({"spawn", (dir / "pids").string()}), 1500ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  const auto pids = pids_in(dir / "pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  for (int p : pids) EXPECT_TRUE(eventually_gone(p)) << p;
}

TEST(Process, KillTreeReachesDetachedDescendantsThenRunsTaskkill) {
  testing::TempDir dir;
  testing::FakePrograms fakes;
  // The fake only records its call, so the end of the descendants below is the work of
  // kill_process_tree itself and does not hang on taskkill.
  fakes.add("taskkill", {});
  auto c = start_process(child({"spawn", (dir / "pids").string()}));
  ASSERT_TRUE(c);
  const auto pids = pids_in(dir / "pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  kill_process_tree(c->pid());
  EXPECT_EQ(*c->wait(), 1);
  for (int p : pids) EXPECT_TRUE(eventually_gone(p)) << p;
  const auto calls = fakes.calls("taskkill");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, ElementsAre("/PID", std::to_string(c->pid()), "/T", "/F"));
}

TEST(Process, DroppingTheRecordDoesNotEndTheProcess) {
  int pid;
  {
    auto c = start_process(child({"sleep", "30000"}));
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process_running(pid));
  testing::FakePrograms fakes;  // no real taskkill for a process already ended
  fakes.add("taskkill", {});
  kill_process_tree(pid);
  EXPECT_TRUE(eventually_gone(pid));
}

// The creation flag alone is not enough everywhere (Wine ignores it).
TEST(Process, BelowNormalPriorityIsTheChildsPriorityClass) {
  auto o = child({"priority"});
  o.below_normal_priority = true;
  auto run = run_captured(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, std::to_string(BELOW_NORMAL_PRIORITY_CLASS));
  // The control without the option. Windows gives a child the normal class unless its creator runs
  // at idle or below normal, so this holds only while the test itself is not lowered.
  auto normal = run_captured(child({"priority"}));
  EXPECT_EQ(normal->out, std::to_string(NORMAL_PRIORITY_CLASS));
}

TEST(Contained, ChildrenSitInAJobAndReportLikeAnyOther) {
  auto o = child({"emit", "10"});
  o.contained = true;
  o.stdin_mode = InputMode::closed;
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "aaaaaaaaaadone\n");
  auto c = start_process([] {
    auto s = child({"sleep", "30000"});
    s.contained = true;
    return s;
  }());
  ASSERT_TRUE(c);
  // Unlike the uncontained tests, this one also pins down the means: a job object.
  EXPECT_EQ(c->containment(), Containment::job_object);
  EXPECT_FALSE(c->try_wait()->has_value());
  ASSERT_TRUE(c->kill());
  EXPECT_EQ(*c->wait(), 1);
}

TEST(Contained, TheTreeEndsWhenTheServerEndsAndIsSeenToEnd) {
  testing::TempDir dir;
  auto o = child({"spawn", (dir / "pids").string()});
  o.contained = true;
  auto c = start_process(o);
  ASSERT_TRUE(c);
  const auto pids = pids_in(dir / "pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  // Calls kill on the record, not kill_process_tree, so it is containment that has to take the two
  // descendants along.
  ASSERT_TRUE(c->kill());
  EXPECT_EQ(*c->wait(), 1);
  for (int p : pids) EXPECT_TRUE(eventually_gone(p)) << p;
}

TEST(Contained, KillTreeEndsTheWholeJob) {
  testing::TempDir dir;
  testing::FakePrograms fakes;
  fakes.add("taskkill", {});
  auto o = child({"spawn", (dir / "pids").string()});
  o.contained = true;
  auto c = start_process(o);
  ASSERT_TRUE(c);
  const auto pids = pids_in(dir / "pids", 2);
  ASSERT_EQ(pids.size(), 2u);
  kill_process_tree(c->pid());
  for (int p : pids) EXPECT_TRUE(eventually_gone(p)) << p;
  // Waited for only after the descendants were seen to end, which shows that their end does not
  // depend on this call.
  EXPECT_EQ(*c->wait(), 1);
}

TEST(Process, TheCommandInterpretersScriptIsTheRestOfItsLine) {
  testing::FakePrograms fakes;
  fakes.add("cmd", {});
  // Holds double quotes, a pipe and percent signs, which cmd parses by its own rules. Escaping the
  // inner quotes with backslashes, as for other programs, would change the script, so it must
  // arrive verbatim inside one added pair of quotes.
  const std::string script = "for /f \"tokens=5\" %a in ('x ^| y \"z\"') do @echo %a & echo done";
  auto run = run_captured([&] {
    LaunchOptions o;
    o.program = "cmd";
    o.args = {"/C", script};
    return o;
  }());
  ASSERT_TRUE(run) << run.error();
  const auto calls = fakes.calls("cmd");
  ASSERT_EQ(calls.size(), 1u);
  // cmd strips the first and the last quote of what follows /C.
  EXPECT_THAT(calls[0].command_line, EndsWith(" /C \"" + script + "\""));
  // The full path in the fake folder shows that the fake was started and not the system's own cmd.
  EXPECT_THAT(calls[0].command_line, StartsWith((fakes.dir() / "cmd.exe").string() + " /C "));
}

}  // namespace
}  // namespace ov
