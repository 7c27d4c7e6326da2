/*
 * Runs real sh scripts through start_process and run_captured, then checks what the child saw,
 * what came back and what is still running afterwards. Scripts report through their output,
 * through /proc or through a file of pids. Tests that expect a tree to be dead poll for a while
 * instead of looking once, as the last processes may vanish a little after the call returns. The
 * Contained suite runs each of its tests twice, with the guard design forced and without.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "support/posix/processes.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

LaunchOptions sh(std::string script) {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Polls every 20 ms and looks once more after the deadline, so a process that ends during the last
// sleep still counts as gone.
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
  // With -c, sh takes the first word after the script as $0, so the text under test lands in $1.
  // Had a shell parsed that text on the way, $(echo no) would come back as no.
  o.args.push_back("argv0");
  o.args.push_back("two words; $(echo no)");
  o.env = {{"OV_A", "first"}, {"OV_B", "x"}, {"OV_B", "later wins"}};
  o.working_dir = dir.path();
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "two words; $(echo no)|first|later wins|" + dir.path().string());
  EXPECT_EQ(run->exit_code, 0);
}

// Tuning meant for this program's own libraries never reaches the programs it
// starts; a value the user set is theirs and is passed on, and a child that is
// given the variable explicitly gets it.
TEST(Process, LibraryEnvironmentStaysInThisProcess) {
  ::setenv("OV_USERS_OWN", "user", 1);
  // This name already has a value from the user, so the call must neither replace it nor mark the
  // name as the library's; the next name is free and gets both.
  set_library_env("OV_USERS_OWN", "ours");
  set_library_env("OV_TOOLKIT", "ours");
  EXPECT_EQ(env_var("OV_TOOLKIT"), "ours");
  EXPECT_EQ(env_var("OV_USERS_OWN"), "user");
  EXPECT_TRUE(is_library_env("OV_TOOLKIT"));
  EXPECT_FALSE(is_library_env("OV_USERS_OWN"));
  // A mere prefix of a marked name must not match.
  EXPECT_FALSE(is_library_env("OV_TOOL"));

  // The form ${NAME-unset} prints unset only if the variable is absent, so one passed on with an
  // empty value would fail the check.
  auto run = run_captured(sh("printf '%s|%s' \"${OV_TOOLKIT-unset}\" \"$OV_USERS_OWN\""));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "unset|user");
  auto given = sh("printf '%s' \"${OV_TOOLKIT-unset}\"");
  given.env = {{"OV_TOOLKIT", "given"}};
  EXPECT_EQ(run_captured(given)->out, "given");
}

// A normal exit gives the code itself and death by signal gives the signal's number negated. In
// the scripts $$ is the shell's own pid, so the shell dies of signal 9 or of TERM, 15, and the
// results are -9 and -15.
TEST(Process, ExitCodesAreSignedAndSignalDeathIsNegative) {
  EXPECT_EQ(run_captured(sh("exit 3"))->exit_code, 3);
  EXPECT_EQ(run_captured(sh("exit 75"))->exit_code, 75);
  EXPECT_EQ(run_captured(sh("kill -9 $$"))->exit_code, -9);
  EXPECT_EQ(run_captured(sh("kill -TERM $$"))->exit_code, -15);
}

// Both the name looked up on PATH and the absolute path must fail in start_process itself, not
// later as an exit code of a child.
TEST(Process, MissingProgramFailsWithTheSystemText) {
  LaunchOptions o;
  o.program = "ov-no-such-program";
  auto child = start_process(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  o.program = "/nonexistent/prog";
  EXPECT_EQ(start_process(o).error(), "No such file or directory (os error 2)");
}

// The result of try_wait has two layers: the outer one tells whether the query worked, the inner
// one is empty while the child runs. The system hands out an exit status only once, so the last
// check, made after wait has collected it, passes only if the record keeps the code.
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
  // The 300000 bytes are more than a pipe holds by default, so the child would block unless its
  // output is drained while it runs. The cat returns at once and silently only if its input is at
  // its end; the 5 further bytes are done and its newline.
  auto o = sh("head -c 300000 /dev/zero | tr '\\0' a; echo err >&2; cat; echo done");
  o.stdin_mode = InputMode::closed;
  auto run = run_captured(o);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 300000u + 5u);
  EXPECT_EQ(run->err, "err\n");
}

// The host may run from a terminal; a child must not read it unless asked to.
// The test's own input is made a pipe, so an inherited one shows as such.
TEST(Process, InputIsTheNullDeviceUnlessInheritanceIsAskedFor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Kept so that descriptor 0 can be put back at the end, as it belongs to the whole test process.
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(p[0], 0), 0);
  struct Case {
    bool contained;
    std::optional<InputMode> mode;
    std::string input;
  };
  // An empty mode leaves stdin_mode at its default, which has to mean the null device for plain
  // and contained children alike.
  const std::vector<Case> cases = {
      {false, std::nullopt, "/dev/null"},
      {true, std::nullopt, "/dev/null"},
      {false, InputMode::inherit, "pipe:"},
  };
  for (const auto& c : cases) {
    auto o = sh("readlink /proc/self/fd/0");
    o.contained = c.contained;
    if (c.mode) o.stdin_mode = *c.mode;
    auto run = run_captured(o);
    ASSERT_TRUE(run) << run.error();
    EXPECT_THAT(run->out, ::testing::StartsWith(c.input)) << c.contained;
  }
  ::dup2(saved, 0);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Process, TimeOutKillsTheTree) {
  // The shell prints the pid of its background sleep before it waits, so the pid is in the
  // captured output even though the run is cut off. That sleep also holds the output pipe open, so
  // killing the shell alone would not bring the stream to its end.
  auto run = run_captured(sh("sleep 30 & echo $!; wait"), 300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  const int grandchild = std::stoi(run->out);
  EXPECT_TRUE(eventually_gone(grandchild));
}

// A probe may close its streams and live on: the bound holds for its end too.
TEST(Process, TimeOutHoldsForAProcessThatClosedItsStreams) {
  // The exec closes the shell's own output and error, so both pipes end long before the process
  // does. An exit code of -9 shows that it was then killed at the bound.
  auto run = run_captured(sh("echo closing; exec >&- 2>&-; sleep 30"), 300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->cancelled);
  EXPECT_EQ(run->exit_code, -9);
  EXPECT_EQ(run->out, "closing\n");
}

TEST(Process, KillTreeReachesDescendantsThatLeftTheSession) {
  testing::TempDir dir;
  const auto pids = dir / "pids";
  // With setsid the inner shell and its sleep get a session of their own, so a signal to the outer
  // shell's process group would miss them. The file receives two pids, the inner shell's and its
  // sleep's, in either order.
  auto o = sh("setsid sh -c 'sleep 30 & echo $! >> " + pids.string() + "; wait' & echo $! >> " +
              pids.string() + "; sleep 30");
  auto child = start_process(o);
  ASSERT_TRUE(child);
  std::vector<int> found;
  // Two shells append to the file independently, so it is read afresh each round until both
  // numbers are there, for at most 100 rounds of 20 ms.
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
    // The record dies with this block; only the pid is left to end the process by.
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
  // Field 19 of the stat line is the nice value, here that of cut, which inherits it from the
  // shell. The expected value is relative: a test run at nice 2 wants 7.
  EXPECT_EQ(std::stoi(run->out), 5 + ::getpriority(PRIO_PROCESS, 0));
}

TEST(Process, DescriptorsWithoutCloexecAndIgnoredSignalsDoNotReachTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless library would
  ASSERT_GE(leaked, 3);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // inherit this setting if the start did not reset it.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto run = run_captured(sh("[ -e /proc/self/fd/" + std::to_string(leaked) +
                             " ] && echo leaked; grep SigIgn /proc/self/status"));
  ::signal(SIGPIPE, previous);
  ::close(leaked);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->out, Not(HasSubstr("leaked")));
  // SigIgn is a hexadecimal mask in which signal n is bit n - 1, so SIGPIPE, 13 on Linux, is bit
  // 12 or 0x1000.
  const auto ignored = std::stoull(run->out.substr(run->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << run->out;
}

// Contained children behave like any other child to their host, on every design.
class Contained : public ::testing::TestWithParam<bool> {
 protected:
  // The override is set outside the fixture object and would carry over into later tests, which is
  // why TearDown clears it.
  void SetUp() override { force_guard_containment_for_testing(GetParam()); }
  void TearDown() override { force_guard_containment_for_testing(false); }
  static LaunchOptions contained(std::string script) {
    auto o = sh(std::move(script));
    o.contained = true;
    return o;
  }
};

TEST_P(Contained, ReportsTheServersExitCodeAndOutput) {
  auto o = contained("echo \"$OV_A\"; echo err >&2; exit 75");
  o.env = {{"OV_A", "through"}};
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 75);
  EXPECT_EQ(run->out, "through\n");
  EXPECT_EQ(run->err, "err\n");

  auto child = start_process(contained("sleep 30"));
  ASSERT_TRUE(child);
  // Without the override the namespace design is used where the system allows it.
  if (GetParam()) {
    EXPECT_EQ(child->containment(), Containment::guard);
  } else {
    EXPECT_NE(child->containment(), Containment::none);
  }
  EXPECT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(*child->wait(), -9);
}

TEST_P(Contained, StartFailureIsReportedAsForAnyChild) {
  testing::TempDir dir;
  const auto not_executable = dir / "server";
  // A new file has no execute bit, so exec fails with error 13 although the file exists.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  LaunchOptions o;
  o.program = not_executable;
  o.contained = true;
  auto child = start_process(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

TEST_P(Contained, TheTreeEndsWhenTheServerEnds) {
  // The sleep leaves the server's session and the server exits without ending it, so only
  // containment can. The server's own second of sleep leaves the loop below time to find the
  // sleeper.
  auto child = start_process(contained("setsid sleep 60 & sleep 1; exit 3"));
  ASSERT_TRUE(child);
  int sleeper = -1;
  for (int i = 0; i < 100 && sleeper < 0; ++i) {
    std::this_thread::sleep_for(10ms);
    for (int p : process_descendants(child->pid())) {
      std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd;
      std::getline(in, cmd);
      // Arguments in cmdline are separated by NUL bytes, so the prefix is sleep, a NUL and 60: 5 +
      // 1 + 2 = 8 bytes. The length is given because the constructor would otherwise stop at the
      // NUL, and the literal is split because \060 would be read as one octal escape.
      if (cmd.starts_with(std::string("sleep\0"
                                      "60",
                                      8)))
        sleeper = p;
    }
  }
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(*child->wait(), 3);
  EXPECT_TRUE(eventually_gone(sleeper));
  // Ends the sleeper if the check above failed, so that a failing run does not leave it behind.
  kill_process_tree(sleeper);
}

// Whether a process whose command line holds `marker` is alive (zombies have none).
bool marker_alive(std::string_view marker) {
  return !testing::processes_with_argument(marker).empty();
}

// A stop while the host waits for an unpack tool or the import check: the wait
// ends at once and nothing of the child's tree is left, whether the child still
// writes, closed its streams, or was not even running yet when the stop came.
TEST_P(Contained, ACancellationEndsTheWaitAndTheWholeTree) {
  struct Case {
    const char* name;
    std::string mark;  // what the case's sleep runs for, its own
    std::string script;
    bool raised_first;
  };
  const std::string m1 = testing::own_mark("31"), m2 = testing::own_mark("32"),
                    m3 = testing::own_mark("33");
  const Case cases[] = {
      {"writing", m1, "sleep " + m1 + " & echo started; wait", false},
      {"streams closed", m2, "echo started; exec >&- 2>&-; sleep " + m2 + " & wait", false},
      {"raised before the start", m3, "sleep " + m3 + " & wait", true},
  };
  for (const auto& c : cases) {
    Cancellation cancel;
    if (c.raised_first) cancel.cancel();
    // Holds the stop back until the case's sleep is visible, for up to 2 seconds, so that it meets
    // a running tree. The 30 s bound of the run is far longer, so a timed-out result would mean
    // the stop was missed.
    std::thread raiser([&] {
      for (int i = 0; i < 200 && !c.raised_first && !marker_alive(c.mark); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      cancel.cancel();
    });
    auto run = run_captured(contained(c.script), 30s, &cancel);
    // Joined before the assertions, since an early return with the thread still joinable would
    // terminate the whole test program.
    raiser.join();
    ASSERT_TRUE(run) << c.name;
    EXPECT_TRUE(run->cancelled) << c.name;
    EXPECT_FALSE(run->timed_out) << c.name;
    EXPECT_EQ(run->exit_code, -9) << c.name;
    const auto gone = [&] { return !marker_alive(c.mark); };
    for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone()) << c.name;
  }
}

TEST_P(Contained, AWaitReportsTheExitOrEndsTheTreeWhenCancelled) {
  // One Cancellation serves both children: not yet raised, it must leave the first one's exit code
  // alone; raised during the second wait, it must end that child.
  Cancellation cancel;
  auto quick = start_process(contained("exit 4"));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick->wait(cancel), 4);

  const std::string mark = testing::own_mark("34");
  auto slow = start_process(contained("sleep " + mark + " & wait"));
  ASSERT_TRUE(slow);
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  EXPECT_EQ(*slow->wait(cancel), -9);
  raiser.join();
  for (int i = 0; i < 100 && marker_alive(mark); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(marker_alive(mark));
}

// The suffix Namespace means only that nothing is forced, so those runs may use another design
// where the system does not allow namespaces.
INSTANTIATE_TEST_SUITE_P(Process, Contained, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Guard" : "Namespace"; });

}  // namespace
}  // namespace ov
