// The host's main job end to end, against the demo studio packed in runtime.zip.
#include <gtest/gtest.h>

#include "engine/launch.h"
#include "engine/start.h"
#include "engine/stop.h"
#include "engine/watch.h"
#include "engine_env.h"
#include "platform/http.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::eventually;

class Demo : public EngineTest {
 protected:
  void SetUp() override {
    // The base comes first: it creates shell_ and puts the default clock back, so the resource
    // folder and the quick pauses set before it would be lost.
    EngineTest::SetUp();
    shell_->resource_dir_value = OV_BINARY_DIR;  // holds runtime.zip
    // Values from the shell that runs the tests would otherwise reach the host and the server it
    // launches.
    for (const char* v : {"ORVIK_VASK_RUNTIME", "ORVIK_VASK_HOME", "ORVIK_VASK_DEMO_EXIT_AFTER"}) {
      env_.unset(v);
    }
    env_.set("ORVIK_VASK_DEMO_SETUP_SECONDS", "1");
    testing::use_quick_pauses();
  }
  int our_pid() {
    // Without a recorded process this gives -1, so a caller's check for a pid above 0 also covers
    // the missing record.
    return app_->state().backend_process.with([](auto& c) { return c ? c->pid() : -1; });
  }
};

TEST_F(Demo, StartsBecomesReadyAndStopsCompletely) {
  ASSERT_TRUE(ensure_server_started(*app_));
  EXPECT_TRUE(logged("server process spawned (not waiting for health)"));
  ASSERT_TRUE(wait_for_local_api(*app_, 60s));
  start_liveness_poller(*app_);
  EXPECT_TRUE(eventually([&] { return app_->state().engine_liveness.healthy.load(); }));

  const int pid = our_pid();
  ASSERT_GT(pid, 0);
  // The tree is listed while the server still runs; once it has ended, its descendants can no
  // longer be found from its pid.
  auto tree = process_descendants(pid);
  tree.push_back(pid);
  force_stop_engine(*app_);
  EXPECT_TRUE(logged("port 8787 free after force_stop_engine"));
  EXPECT_TRUE(eventually(
      [&] {
        // One survivor makes the whole condition false, so the 2 s hold for the complete tree and
        // not for each process.
        for (int p : tree) {
          if (process_running(p)) return false;
        }
        return true;
      },
      2s));
}

TEST_F(Demo, WithoutRunServerPyTheSameStudioRunsUnderUvicornsCommandLine) {
  // The launch's fallback: the runtime's interpreter runs `-m uvicorn
  // backend.app.main:app` from the runtime root, which finds the studio
  // through the virtual environment alone.
  const std::filesystem::path root = dir_.path() / "unpacked";
  LaunchOptions unzip;
  unzip.program = "unzip";
  unzip.args = {"-q", (std::filesystem::path(OV_BINARY_DIR) / "runtime.zip").string(), "-d",
                root.string()};
  auto unpacked = run_captured(unzip);
  ASSERT_TRUE(unpacked && unpacked->exit_code == 0);
  // Only the start script goes; the interpreter and the studio stay, which is what selects the
  // fallback.
  std::filesystem::remove(root / "run_server.py");

  auto child = launch_studio_server(*app_, {RuntimeLocation::Kind::runtime_root, root});
  ASSERT_TRUE(child) << child.error();
  const int pid = child->pid();
  // From here TearDown can kill the server if an assertion fails. The pid was read before, because
  // the move leaves nothing usable in child.
  app_->state().backend_process.with([&](auto& c) { c = std::move(*child); });
  EXPECT_TRUE(logged("run_server.py missing — falling back to -m uvicorn"));
  ASSERT_TRUE(eventually(check_health, 60s));
  EXPECT_TRUE(logged("backend-import-ok"));
  // It is this server that answers, on every interface as the host asked.
  EXPECT_TRUE(eventually([&] {
    return logged("INFO:     Uvicorn running on http://0.0.0.0:8787 (Press CTRL+C to quit)");
  }));

  auto asked = http_post(std::string(kServerBaseUrl) + "/api/demo/restart", "{}",
                         "application/json", {2000ms, 3000ms, 3000ms, std::nullopt});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->status, 202);
  // No crash watcher is started in this test, so the test itself collects the exit code: the
  // request is answered with 202 and the process then ends with 75.
  const auto code = app_->state().backend_process.with([&](auto& c) { return c->wait(); });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 75);
  EXPECT_FALSE(process_running(pid));
}

TEST_F(Demo, ARestartRequestIsRelaunchedByTheWatcher) {
  ASSERT_TRUE(ensure_server_started(*app_));
  ASSERT_TRUE(eventually(check_health, 30s));
  // Noted before the watcher starts, while this can only be the first server's pid.
  const int first = our_pid();
  start_crash_watcher(*app_);
  auto asked = http_post(std::string(kServerBaseUrl) + "/api/demo/restart", "{}",
                         "application/json", {2000ms, 3000ms, 3000ms, std::nullopt});
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->status, 202);
  EXPECT_TRUE(eventually([&] { return logged("backend requested clean restart — relaunching"); }));
  EXPECT_TRUE(eventually(
      [&] {
        // Health alone would not prove a relaunch, since the old server may still answer for a
        // moment. The pid must be valid and differ from the first one as well.
        const int now = our_pid();
        return now > 0 && now != first && check_health();
      },
      30s));
  EXPECT_TRUE(logged("backend process exited code=75"));
  // An exit with code 75 is a request and not a crash, so it uses up none of the restart budget.
  EXPECT_EQ(app_->state().crash_restart_budget.crash_count.load(), 0u);
}

}  // namespace
}  // namespace ov
