// The guard (the containment where the system refuses namespaces) under load:
// hundreds of starts, each ended a different way just as the server forks,
// with every core kept busy so the host and the tree are preempted at odd
// moments. Nothing of any tree may outlive the call that ended it.
//
// Each start carries a mark of its own in the environment, which every
// descendant inherits (setsid and exec keep it); a survivor is a live process
// with that mark, so a stray left by another test or run cannot count here.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/posix/processes.h"

namespace ov {
namespace {

// OV_STRESS_ROUNDS changes the number (the sanitizer builds run fewer).
int rounds() {
  const char* set = std::getenv("OV_STRESS_ROUNDS");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 300;
}
constexpr const char* kMarkVariable = "OV_STRESS_MARK";

// Background sleeps, one in a new session and one orphaned into another, then
// a foreground wait: every way a real server's children leave its tree.
constexpr const char* kServerScript =
    "sleep 1000 & setsid sh -c 'sleep 1000 & wait' & sh -c 'setsid sleep 1000 &'; "
    "echo started; wait";

// Live processes (not zombies) whose mark begins with `mark`.
std::vector<int> marked(const std::string& mark) {
  return testing::processes_with_environment(std::string(kMarkVariable) + "=" + mark);
}

// Keeps every core busy until destroyed.
class CpuHog {
 public:
  CpuHog() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

enum class End {
  cancelled_before_start,  // a stop that came while the launch was being prepared
  cancelled_while_forking,
  wait_cancelled,  // the wait of a stop that the user asked for
  killed,          // ChildProcess::kill, as a crash restart does
  tree_killed,     // the stop path's own tree kill
  exits,           // the server ends by itself; its tree must go with it
};
constexpr End kEnds[] = {End::cancelled_before_start,
                         End::cancelled_while_forking,
                         End::wait_cancelled,
                         End::killed,
                         End::tree_killed,
                         End::exits};

const char* name_of(End e) {
  switch (e) {
    case End::cancelled_before_start:
      return "cancelled before the start";
    case End::cancelled_while_forking:
      return "cancelled while forking";
    case End::wait_cancelled:
      return "wait cancelled";
    case End::killed:
      return "killed";
    case End::tree_killed:
      return "tree killed";
    case End::exits:
      return "exits";
  }
  return "?";
}

LaunchOptions server(const std::string& mark, End end) {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", end == End::exits ? std::string(kServerScript) + " & sleep 0.01; exit 3"
                                    : std::string(kServerScript)};
  o.env = {{kMarkVariable, mark}};
  // A survivor holding the test's own streams would keep ctest waiting for it.
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  o.contained = true;
  return o;
}

// Starts one server, ends it the given way, and returns the code its host read.
Result<int> run_once(const std::string& mark, End end) {
  if (end == End::cancelled_before_start || end == End::cancelled_while_forking) {
    Cancellation cancel;
    if (end == End::cancelled_before_start) cancel.cancel();
    std::thread raiser([&] { cancel.cancel(); });
    auto run = run_captured(server(mark, end), std::nullopt, &cancel);
    raiser.join();
    if (!run) return fail(run.error());
    return run->exit_code;
  }
  auto child = start_process(server(mark, end));
  if (!child) return fail(child.error());
  if (child->containment() != Containment::guard) return fail("not below the guard");
  switch (end) {
    case End::wait_cancelled: {
      Cancellation cancel;
      std::thread raiser([&] { cancel.cancel(); });
      auto code = child->wait(cancel);
      raiser.join();
      return code;
    }
    case End::killed:
      if (auto killed = child->kill(); !killed) return fail(killed.error());
      return child->wait();
    case End::tree_killed:
      kill_process_tree(child->pid());
      return child->wait();
    default:
      return child->wait();
  }
}

TEST(GuardUnderLoad, NoStartStopOrCancelLeavesASurvivor) {
  force_guard_containment_for_testing(true);
  const std::string run_mark = std::to_string(::getpid()) + "-";
  int survivors = 0;
  {
    CpuHog hog;
    const int total = rounds();
    for (int round = 0; round < total; ++round) {
      const End end = kEnds[round % std::size(kEnds)];
      const std::string mark = run_mark + std::to_string(round) + ".";
      auto code = run_once(mark, end);
      ASSERT_TRUE(code) << name_of(end) << ": " << code.error();
      EXPECT_EQ(*code, end == End::exits ? 3 : -9) << name_of(end) << ", round " << round;
      // The call that ended the server has returned: its whole tree is dead by now.
      const auto left = marked(mark);
      if (!left.empty()) {
        ++survivors;
        ADD_FAILURE() << name_of(end) << ", round " << round << ": " << left.size()
                      << " process(es) outlived it";
        for (int p : left) kill_process_tree(p);
      }
    }
  }
  force_guard_containment_for_testing(false);
  EXPECT_EQ(survivors, 0);
  // An orphan that escaped a kill may turn up only after the round was checked.
  const auto late = marked(run_mark);
  EXPECT_TRUE(late.empty()) << late.size() << " process(es) outlived their round";
  for (int p : late) kill_process_tree(p);
}

}  // namespace
}  // namespace ov
