// A thread that cannot be created ends the process the same way wherever the
// host asks for one, at every layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "commands/panel.h"
#include "engine/stop.h"
#include "engine/watch.h"
#include "hardware/hardware.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "storage/pumps.h"
#include "support/fake_shell.h"
#include "support/seccomp_filters.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class NoThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Re-runs the binary for the dying child instead of forking this process,
    // whose threads (and a sanitizer's) a fork would leave half-copied.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_.set("ORVIK_VASK_USER_DATA", dir_.path().string());
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

ChildProcess child_with_output() {
  LaunchOptions o;
  o.program = "true";
  o.stdout_mode = OutputMode::pipe;
  o.stderr_mode = OutputMode::pipe;
  return std::move(*start_process(o));
}

TEST_F(NoThreadsTest, EverySiteEndsTheProcessWithOneMessage) {
  // Each site prepares what it needs while threads can still be made, and
  // returns the call that asks for one.
  using Ask = std::function<void()>;
  struct Site {
    const char* name;
    std::function<Ask(App&)> prepare;
  };
  const Site sites[] = {
      {"liveness poller", [](App& app) -> Ask { return [&app] { start_liveness_poller(app); }; }},
      {"crash watcher", [](App& app) -> Ask { return [&app] { start_crash_watcher(app); }; }},
      {"stop with a deadline",
       [](App&) -> Ask { return [] { run_with_deadline("x", 1s, [] {}); }; }},
      {"output pumps",
       [](App&) -> Ask {
         auto child = std::make_shared<ChildProcess>(child_with_output());
         return [child] { start_output_pumps(*child); };
       }},
      {"configure worker",
       [](App& app) -> Ask {
         return [&app] { (void)configure_first_run(app, "small-music", "hf_NoThreadToken"); };
       }},
      {"bounded request",
       [](App&) -> Ask {
         return [] { (void)http_get("http://127.0.0.1:9/", {100ms, 100ms, 100ms, 100ms}); };
       }},
      {"hardware probe", [](App&) -> Ask { return [] { (void)probe_hardware(); }; }},
      {"signal waiter", [](App&) -> Ask { return [] { route_termination_signals([] {}); }; }},
      {"contained launch",
       [](App&) -> Ask {
         return [] {
           LaunchOptions o;
           o.program = "true";
           o.contained = true;
           (void)start_process(o);
         };
       }},
  };
  for (const auto& site : sites) {
    EXPECT_EXIT(
        {
          auto app = App::create(std::make_shared<testing::FakeShell>());
          const Ask ask = site.prepare(*app);
          // A sanitizer starts its own helper thread with the first one: let it.
          std::thread([] {}).join();
          if (!testing::refuse_new_threads()) std::_Exit(3);
          ask();
          std::_Exit(0);  // the site went on without its thread
        },
        ::testing::ExitedWithCode(101), "^failed to spawn thread\n$")
        << site.name;
  }
}

}  // namespace
}  // namespace ov
