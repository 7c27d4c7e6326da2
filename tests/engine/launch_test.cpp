/*
 * Launches fake runtimes and source trees through the engine and checks what the server received,
 * what the host logged and which error a failed launch returns. A test builds its tree under root_
 * and sets variables, settings and preferences before the launch, because the server's environment
 * is made from them. A fixture server that starts writes its command line, folder and environment
 * to a file, which record() waits for and parses. A running child is then handed to keep(), so
 * that TearDown ends it. Before a further launch in the same test, forget_record() must remove the
 * old file, or record() would return it at once.
 */
#include "engine/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "engine/start.h"
#include "launch_env.h"
#include "platform/env.h"
#include "storage/prefs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRuntime;
using ::testing::HasSubstr;
using testing::Interpreter;
using testing::LaunchTest;
using ::testing::Not;

class Launch : public LaunchTest {
 protected:
  // The returned child belongs to the caller: a test must pass it to keep() or end it itself.
  Result<ChildProcess> launch(RuntimeLocation::Kind kind = RuntimeLocation::Kind::runtime_root) {
    return launch_studio_server(*app_, RuntimeLocation{kind, root_});
  }
  // True when the log holds these texts in this order.
  bool logged_in_order(const std::vector<std::string>& texts) const {
    const std::string log = log_text();
    size_t at = 0;
    for (const auto& t : texts) {
      // Each search begins behind the previous match, so a text listed twice must occur twice.
      // Other output may stand between the matches.
      at = log.find(t, at);
      if (at == std::string::npos) return false;
      at += t.size();
    }
    return true;
  }
};

// The order counts: the list is compared with the tail of the server's environment. PATH is in it
// although the host has one too, because the launch sets it anew.
const char* const kServerVariables[] = {"HOST",
                                        "PORT",
                                        "HF_HOME",
                                        "HUGGINGFACE_HUB_CACHE",
                                        "HF_HUB_DISABLE_SYMLINKS",
                                        "HF_HUB_DISABLE_SYMLINKS_WARNING",
                                        "HF_HUB_DISABLE_XET",
                                        "DATA_DIR",
                                        "OUTPUTS_DIR",
                                        "DB_PATH",
                                        "ORVIK_VASK_BOOTSTRAP_TORCH",
                                        "ORVIK_VASK_USER_DATA",
                                        "PYTHONUNBUFFERED",
                                        "PYTORCH_CUDA_ALLOC_CONF",
                                        "PATH",
                                        "ORVIK_VASK_FFMPEG",
                                        "MODEL_ID"};

TEST_F(Launch, ARuntimeRootServerGetsItsCommandLineFolderAndEnvironment) {
  testing::make_fake_runtime(root_, {.bin = true, .ffmpeg = true});
  // The two files disagree on purpose. The settings' "large" is not an accepted id, so the
  // preference's "medium" is expected in MODEL_ID.
  ASSERT_TRUE(merge_settings({{"model_id", "large"}}));
  ASSERT_TRUE(save_host_prefs({.welcome_completed = true, .model_id = "medium"}));
  const std::string host_path = env_var("PATH").value_or("");
  auto child = launch();
  ASSERT_TRUE(child) << child.error();
  // Asked before the move into keep(), after which child no longer stands for the process.
  EXPECT_TRUE(child->contained());
  keep(std::move(*child));

  const auto r = record();
  const std::string R = root_.string(), U = dir_.path().string();
  const std::string H = hf_cache_dir().string(), D = data_dir().string();
  EXPECT_EQ(r["cmdline"], nlohmann::json({R + "/python/bin/python3", R + "/run_server.py"}));
  EXPECT_EQ(r["cwd"], R);
  const nlohmann::json expected = {{"HOST", "0.0.0.0"},
                                   {"PORT", "8787"},
                                   {"HF_HOME", H},
                                   {"HUGGINGFACE_HUB_CACHE", H + "/hub"},
                                   {"HF_HUB_DISABLE_SYMLINKS", "1"},
                                   {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
                                   {"HF_HUB_DISABLE_XET", "1"},
                                   {"DATA_DIR", D},
                                   {"OUTPUTS_DIR", D + "/outputs"},
                                   {"DB_PATH", D + "/db/history.sqlite3"},
                                   {"ORVIK_VASK_BOOTSTRAP_TORCH", "1"},
                                   {"ORVIK_VASK_USER_DATA", U},
                                   {"PYTHONUNBUFFERED", "1"},
                                   {"PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True"},
                                   {"PATH", R + "/bin:" + host_path},
                                   {"ORVIK_VASK_FFMPEG", R + "/bin/ffmpeg"},
                                   {"MODEL_ID", "medium"}};
  // Compared key by key, because the server also inherits the rest of the host's environment.
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(r["env"][key], value) << key;
  // The additions come last in the environment, in this order.
  std::vector<std::string> order = r["env_order"];
  // Guards the iterator arithmetic below: stepping back 17 places from the end of a shorter list
  // would be undefined behaviour.
  ASSERT_GE(order.size(), std::size(kServerVariables));
  EXPECT_TRUE(std::equal(std::begin(kServerVariables), std::end(kServerVariables),
                         order.end() - std::size(kServerVariables)));
  // Measured against the test's own priority, so the check also holds when the tests run niced: 0
  // gives 5, and 3 gives 8.
  EXPECT_EQ(r["nice"], ::getpriority(PRIO_PROCESS, 0) + 5);
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "outputs"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "db"));

  EXPECT_TRUE(logged_in_order(
      {"preflight: probing bundled python import…\n", "preflight stdout:\nexe ",
       "backend-import-ok\n", "spawn python: " + R + "/python/bin/python3 (",
       "---- backend process output ----\n", "using run_server.py: " + R + "/run_server.py\n",
       "ORVIK_VASK_FFMPEG=" + R + "/bin/ffmpeg\n", "MODEL_ID=medium\n"}))
      << log_text();
  EXPECT_THAT(statuses(),
              ElementsAre("Checking bundled Python (first import can take up to a minute)…",
                          "Launching studio server process…"));
  // The server's own output is pumped into the log.
  EXPECT_TRUE(testing::eventually([&] { return logged("fixture starting"); }));
}

// One line per launch says what ties the server to the host: the design the
// system allowed, or the guard and why.
TEST_F(Launch, TheContainmentUsedIsLoggedOnce) {
  testing::make_fake_runtime(root_, {});
  for (const bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard" : "namespaces");
    // A fresh log for each round, so the count of containment lines covers this launch alone.
    std::filesystem::remove(backend_log_path());
    force_guard_containment_for_testing(guard);
    auto child = launch();
    // Switched back before the first assertion, which could leave the test early and keep the
    // guard forced for later launches.
    force_guard_containment_for_testing(false);
    ASSERT_TRUE(child) << child.error();
    std::vector<std::string> lines;
    for (const auto& line : log_lines()) {
      if (line.starts_with("containment: ")) lines.push_back(line);
    }
    // Without the switch the system decides: where it refuses namespaces the child runs below a
    // guard as well, so the expected text follows from what the child reports.
    const bool below_guard = child->containment() == Containment::guard;
    // This child is not kept in the app's record, so the test ends it here, before a failed check
    // on the log lines could return and leave it running.
    ASSERT_TRUE(child->kill());
    (void)child->wait();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    if (guard) {
      EXPECT_EQ(lines[0],
                "containment: the server runs below a guard process (namespaces skipped for "
                "tests)");
    } else if (below_guard) {
      EXPECT_THAT(lines[0], HasSubstr("below a guard process; the system refused "));
    } else {
      EXPECT_THAT(lines[0], HasSubstr("namespaces of its own"));
    }
  }
}

TEST_F(Launch, WithoutRunServerPyTheServerStartsThroughUvicorn) {
  testing::make_fake_runtime(root_, {.run_server = false, .bin = true});
  // With no PATH to extend, the server's PATH is the runtime's bin folder and a colon with nothing
  // behind it.
  env_.unset("PATH");
  env_.set("OV_FIXTURE_EXIT_CODE", "0");
  auto child = launch();
  ASSERT_TRUE(child) << child.error();
  keep(std::move(*child));
  const auto r = record();
  EXPECT_EQ(r["cmdline"],
            nlohmann::json({root_.string() + "/python/bin/python3", "-m", "uvicorn",
                            "backend.app.main:app", "--host", "0.0.0.0", "--port", "8787"}));
  EXPECT_EQ(r["env"]["PATH"], root_.string() + "/bin:");
  // This runtime has a bin folder but no ffmpeg in it, so PATH is extended while the ffmpeg
  // variable is left out.
  EXPECT_FALSE(r["env"].contains("ORVIK_VASK_FFMPEG"));
  EXPECT_FALSE(r["env"].contains("MODEL_ID"));
  EXPECT_TRUE(logged("run_server.py missing — falling back to -m uvicorn"));
  EXPECT_THAT(log_text(), Not(HasSubstr("MODEL_ID=")));
}

struct ModelCase {
  const char* settings_json;  // nullptr: no settings.json
  std::optional<std::string> prefs_model;
  // Without a value, MODEL_ID must be missing from the server's environment altogether; an empty
  // one would fail the test.
  std::optional<std::string> expected;
};

TEST_F(Launch, TheModelIdComesFromTheSettingsThenThePreferencesAndIsNeverAnythingElse) {
  testing::make_fake_runtime(root_, {});
  env_.set("OV_FIXTURE_EXIT_CODE", "0");
  // The match is exact: "Medium" is refused. A settings value that is unknown, no string or not in
  // an object gives way to the preference, which is held to the same ids. With 7 in the settings
  // and "large" in the preferences neither will do, and no variable is set.
  const ModelCase cases[] = {
      {R"({"model_id": "large"})", "medium", "medium"},
      {R"({"model_id": "small-music"})", "medium", "small-music"},
      {R"({"model_id": "Medium"})", std::nullopt, std::nullopt},
      {R"({"model_id": 7})", "large", std::nullopt},
      {"[1, 2]", "small-music", "small-music"},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files go first, so no row sees the choice of the row before it.
    std::filesystem::remove(settings_path());
    std::filesystem::remove(host_prefs_path());
    if (c.settings_json) {
      ASSERT_TRUE(write_file(settings_path(), c.settings_json));
    }
    if (c.prefs_model) {
      ASSERT_TRUE(save_host_prefs({.model_id = c.prefs_model}));
    }
    forget_record();
    auto child = launch();
    ASSERT_TRUE(child) << child.error();
    keep(std::move(*child));
    const auto env = record()["env"];
    // A null pointer must not be made into a string, so the row without settings gets a label of
    // its own.
    const std::string label = c.settings_json ? c.settings_json : "(no settings)";
    if (c.expected) {
      EXPECT_EQ(env["MODEL_ID"], *c.expected) << label;
    } else {
      EXPECT_FALSE(env.contains("MODEL_ID")) << label;
    }
  }
}

TEST_F(Launch, AFailedPreflightLeavesAnEmptyOutputLineAndNoProcess) {
  testing::make_fake_runtime(root_, {.interpreter = Interpreter::stderr_fail});
  env_.set("ORVIK_VASK_RUNTIME", root_.string());
  // Goes through ensure_server_started instead of launch(), because the error must also arrive in
  // host_error and no process may stay in the record.
  auto started = ensure_server_started(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Bundled Python failed preflight (code Some(1)).\n\nno python here");
  EXPECT_EQ(app_->state().host_error.get(), started.error());
  EXPECT_FALSE(has_record());
  EXPECT_TRUE(logged_in_order({"preflight stderr:\nno python here\n"}));
  // A stream that gave no output gets no heading in the log, though it leaves a blank line in the
  // error text.
  EXPECT_THAT(log_text(), Not(HasSubstr("preflight stdout:")));
  EXPECT_THAT(log_text(), Not(HasSubstr("spawn python:")));
}

// Also a probe that closes its streams first: the bound holds for its end too.
TEST_F(Launch, AHangingPreflightIsKilledAtItsBound) {
  for (auto hang : {Interpreter::hang, Interpreter::hang_closed}) {
    // The second round must meet neither the first one's interpreter nor its log lines, which
    // would satisfy the checks below.
    std::filesystem::remove_all(root_);
    std::filesystem::remove(backend_log_path());
    testing::make_fake_runtime(root_, {.interpreter = hang});
    auto clock = testing::quick_clock();
    // Replaces whatever bound the engine asks for by one second. The error text still names 300 s,
    // so it does not come from the time really spent.
    clock.limit = [](std::chrono::milliseconds) { return 1000ms; };  // stands for 300 s
    set_engine_clock_for_testing(clock);
    auto child = launch();
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "Bundled Python failed preflight (timed out after 300s).");
    // What the probe wrote before it was killed is still logged, also when it had closed its
    // streams by then.
    EXPECT_TRUE(logged("preflight stdout:"));
    EXPECT_TRUE(logged("probing"));
    // The hanging interpreter has a child of its own, so killing just the direct process would
    // leave the marker alive.
    EXPECT_TRUE(testing::eventually([] { return !testing::hang_marker_alive(); }, 2s));
  }
}

TEST_F(Launch, StartFailuresAreReportedWithTheirTexts) {
  testing::make_fake_runtime(root_, {.interpreter = Interpreter::none});
  auto none = launch();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(),
              ::testing::StartsWith("Bundled runtime incomplete at " + root_.string() + " ("));
  // The missing interpreter is noticed before the probe, so the log does not mention a preflight
  // at all.
  EXPECT_THAT(log_text(), Not(HasSubstr("preflight")));

  // An interpreter that passes the preflight and is gone when the server starts.
  testing::write_text(root_ / "python" / "bin" / "python3",
                      "#!/bin/sh\nrm -f \"$0\"\nexec " + testing::python().string() + " \"$@\"\n",
                      true);
  // The script deletes itself during the preflight and then runs the real Python, so the probe
  // passes. The start that follows finds no file, which is error 2.
  auto gone = launch();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to start bundled python: No such file or directory (os error 2)");
}

TEST_F(Launch, ASourceTreeRunsItsScriptWithTheDevelopmentAdditionsOnly) {
  testing::make_fake_dev_tree(root_);
  // Saved to show that a source tree ignores it: MODEL_ID is among the absent variables below.
  ASSERT_TRUE(save_host_prefs({.model_id = "medium"}));
  const std::string host_path = env_var("PATH").value_or("");
  auto child = launch(RuntimeLocation::Kind::dev_tree);
  ASSERT_TRUE(child) << child.error();
  keep(std::move(*child));
  const auto r = record();
  EXPECT_EQ(r["cwd"], root_.string());
  EXPECT_EQ(r["env"]["HOST"], "0.0.0.0");
  EXPECT_EQ(r["env"]["PORT"], "8787");
  EXPECT_EQ(r["env"]["ORVIK_VASK_USER_DATA"], dir_.path().string());
  EXPECT_EQ(r["env"]["ORVIK_VASK_BOOTSTRAP_TORCH"], "1");
  EXPECT_EQ(r["env"]["ORVIK_VASK_ALLOW_NO_TOKEN"], "1");
  EXPECT_EQ(r["env"]["PATH"], host_path);
  for (const char* absent : {"MODEL_ID", "ORVIK_VASK_FFMPEG", "HF_HOME", "DATA_DIR"}) {
    EXPECT_FALSE(r["env"].contains(absent)) << absent;
  }
  // Nothing is logged ahead of this heading, so no probe came before the script.
  EXPECT_EQ(log_lines().front(), "---- backend process output ----");
  EXPECT_THAT(log_text(), Not(HasSubstr("preflight")));

  std::filesystem::remove(root_ / "scripts" / "run_native.sh");
  // A start script for Windows does not make up for the missing one: the error names the shell
  // script this system needs.
  testing::write_text(root_ / "packaging" / "windows" / "run.ps1", "");
  auto missing = launch(RuntimeLocation::Kind::dev_tree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing " + root_.string() + "/scripts/run_native.sh");
}

}  // namespace
}  // namespace ov
