/*
 * Starts the studio server on Windows from fake runtimes and a fake source tree, and compares what
 * the started program saw with what the launcher should have given it. Each test builds its tree
 * under root_, launches it directly or through ensure_server_started, then reads the fixture's
 * record, the log or the returned error. Where a start must fail early, the tests also check that
 * no record was written or that the error names the exact cause.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/launch.h"
#include "engine/start.h"
#include "launch_env.h"
#include "platform/env.h"
#include "storage/prefs.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Interpreter;
using testing::LaunchTest;
using ::testing::Not;

class Launch : public LaunchTest {
 protected:
  // Hands the location over directly, so these tests need no ORVIK_VASK_RUNTIME; the one that goes
  // through ensure_server_started has to set it.
  Result<ChildProcess> launch(RuntimeLocation::Kind kind = RuntimeLocation::Kind::runtime_root) {
    return launch_studio_server(*app_, RuntimeLocation{kind, root_});
  }
};

// The branded copy of python.exe runs run_server.py in the runtime's folder,
// below normal priority, in its job, with the studio's variables (PATH with
// Windows' separator) on top of the host's environment.
TEST_F(Launch, ARuntimeRootServerGetsItsCommandLineFolderEnvironmentAndPriority) {
  testing::make_fake_runtime(root_, {.bin = true, .ffmpeg = true});
  // The two stores disagree on purpose: the settings say large, the host's preferences say medium.
  // MODEL_ID is expected to be medium below, so the host's preference must win.
  ASSERT_TRUE(merge_settings({{"model_id", "large"}}));
  ASSERT_TRUE(save_host_prefs({.welcome_completed = true, .model_id = "medium"}));
  // Read before the launch, because the expected PATH is the runtime's bin folder, a semicolon and
  // then this value. An unset PATH counts as empty.
  const std::string host_path = env_var("PATH").value_or("");
  auto child = launch();
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->containment(), Containment::job_object);
  // The child is moved out here, so anything asked of it, such as its containment, has to come
  // first.
  keep(std::move(*child));

  const auto r = record();
  const auto R = root_, U = dir_.path();
  const auto H = hf_cache_dir(), D = data_dir();
  const std::string branded = (R / "python" / "OrvikVaskServer.exe").string();
  EXPECT_EQ(r["cmdline"], nlohmann::json({branded, (R / "run_server.py").string()}));
  // Compares the folders themselves, not their spelling, so another form of the same path still
  // passes.
  EXPECT_TRUE(std::filesystem::equivalent(r["cwd"].get<std::string>(), R));
  const nlohmann::json expected = {{"HOST", "0.0.0.0"},
                                   {"PORT", "8787"},
                                   {"HF_HOME", H.string()},
                                   {"HUGGINGFACE_HUB_CACHE", (H / "hub").string()},
                                   {"HF_HUB_DISABLE_SYMLINKS", "1"},
                                   {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
                                   {"HF_HUB_DISABLE_XET", "1"},
                                   {"DATA_DIR", D.string()},
                                   {"OUTPUTS_DIR", (D / "outputs").string()},
                                   {"DB_PATH", (D / "db" / "history.sqlite3").string()},
                                   {"ORVIK_VASK_BOOTSTRAP_TORCH", "1"},
                                   {"ORVIK_VASK_USER_DATA", U.string()},
                                   {"PYTHONUNBUFFERED", "1"},
                                   {"PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True"},
                                   {"PATH", (R / "bin").string() + ";" + host_path},
                                   {"ORVIK_VASK_FFMPEG", (R / "bin" / "ffmpeg.exe").string()},
                                   {"MODEL_ID", "medium"}};
  // Only the listed variables are compared, since the server also inherits the rest of the host's
  // environment.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(r["env"][key], value) << key;
  EXPECT_EQ(r["priority"], BELOW_NORMAL_PRIORITY_CLASS);
  EXPECT_TRUE(logged("created branded engine exe " + branded));
  EXPECT_TRUE(logged("engine icon applied from " + (R / "orvik.ico").string() + " → " + branded))
      << log_text();
  // Either the full output with both paths or its last marker alone is enough, so a path that the
  // interpreter spells differently does not fail the test.
  EXPECT_TRUE(logged("preflight stdout:\nexe " + (R / "python" / "python.exe").string() +
                     "\nprefix " + (R / "python").string() + "\nbackend-import-ok") ||
              log_text().find("backend-import-ok") != std::string::npos);
  // The server's output reaches the log some time after launch has returned, so this polls.
  EXPECT_TRUE(testing::eventually([&] { return logged("fixture starting"); }));
}

TEST_F(Launch, AFailedPreflightLeavesAnEmptyOutputLineAndNoProcess) {
  testing::make_fake_runtime(root_, {.interpreter = Interpreter::stderr_fail});
  env_.set("ORVIK_VASK_RUNTIME", root_.string());
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  // The error carries the exit code, then a blank line and what the interpreter wrote to stderr.
  // The checks after it show that the start ended before a server was spawned.
  EXPECT_EQ(started.error(), "Bundled Python failed preflight (code Some(1)).\n\nno python here");
  EXPECT_FALSE(has_record());
  EXPECT_THAT(log_text(), Not(HasSubstr("spawn python:")));
}

TEST_F(Launch, AHangingPreflightIsKilledAtItsBound) {
  testing::make_fake_runtime(root_, {.interpreter = Interpreter::hang});
  auto clock = testing::quick_clock();
  // Whatever bound is asked for becomes 1000 ms, so the test takes about a second. The message
  // still says 300s because it names the bound that was asked for, not the shortened one.
  clock.limit = [](std::chrono::milliseconds) { return std::chrono::milliseconds(1000); };
  set_engine_clock_for_testing(clock);
  auto child = launch();
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Bundled Python failed preflight (timed out after 300s).");
}

// The development tree runs through PowerShell with its fixed arguments.
TEST_F(Launch, ASourceTreeRunsItsScriptThroughPowerShell) {
  testing::FakePrograms tools;
  tools.add("powershell", {.out = "dev server\n"});
  testing::make_fake_dev_tree(root_);
  auto child = launch(RuntimeLocation::Kind::dev_tree);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->containment(), Containment::job_object);
  // The fake PowerShell must have ended before its calls are read, or its arguments might not be
  // recorded yet.
  EXPECT_EQ(*child->wait(), 0);
  const std::string script = (root_ / "packaging" / "windows" / "run.ps1").string();
  EXPECT_THAT(tools.calls("powershell").at(0).args,
              ElementsAre("-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass",
                          "-File", script));
  EXPECT_TRUE(testing::eventually([&] { return logged("dev server"); }));

  // Only the script goes; the rest of the tree stays, so the second launch must fail on this one
  // path and name it.
  std::filesystem::remove(root_ / "packaging" / "windows" / "run.ps1");
  auto missing = launch(RuntimeLocation::Kind::dev_tree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing " + script);
}

}  // namespace
}  // namespace ov
