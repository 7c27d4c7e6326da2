/*
 * Starts the studio server process from either a development tree or a bundled runtime. The
 * development tree is started through its script at once; the bundled runtime first runs a short
 * preflight import with the same interpreter, and the server is launched only if that succeeds.
 * Both paths look at the cancellation just before creating the server, then log its containment,
 * start the pumps that read its output and hand the process to the caller. Errors come back as
 * text, and a launch ended by a stop uses one shared text.
 */
#include "engine/launch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pacing.h"
#include "host/status.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/text.h"
#include "runtime/layout.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "storage/pumps.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kOutputBanner = "---- backend process output ----";
constexpr std::string_view kPreflightScript =
    "import sys; print('exe', sys.executable); print('prefix', sys.prefix); import "
    "backend.app.main; print('backend-import-ok')";
constexpr std::string_view kAcceptedModels[] = {"medium", "small-music"};
constexpr const char* kCancelledText = "launch cancelled by a stop";

constexpr std::string_view kInNamespaces =
    "containment: the server runs in PID and mount namespaces of its own";
constexpr std::string_view kInUserNamespaces =
    "containment: the server runs in user, PID and mount namespaces of its own";
constexpr std::string_view kInJobObject =
    "containment: the server runs in a kill-on-close job object";
constexpr std::string_view kUncontained = "containment: none";
constexpr std::string_view kGuardSkipped =
    "containment: the server runs below a guard process (namespaces skipped for tests)";
// Followed by the refused step and the system's text.
constexpr std::string_view kBelowGuard =
    "containment: the server runs below a guard process; the system refused ";

// Names the step for the fallback's log line. The switch has no default, so a compiler can warn
// when a new step lacks its text; none and skipped share the general wording after it.
std::string_view refused_step_text(RefusedStep step) {
  switch (step) {
    case RefusedStep::pid_namespace:
      return "new PID and mount namespaces";
    case RefusedStep::user_namespace:
      return "a new user namespace";
    case RefusedStep::id_map:
      return "the user namespace's id map";
    case RefusedStep::private_mounts:
      return "private mounts";
    case RefusedStep::proc_mount:
      return "a proc mount";
    case RefusedStep::set_up:
      return "a pipe";
    case RefusedStep::none:
    case RefusedStep::skipped:
      break;
  }
  return "the namespaces";
}

// Once per launch: which design ties the server's tree to the host, and for the
// fallback why the namespaces were not used (a locked-down machine shows here).
void log_containment(const ChildProcess& child) {
  const ContainmentDetail& detail = child.containment_detail();
  switch (child.containment()) {
    case Containment::pid_namespace:
      host_log(detail.user_namespace ? kInUserNamespaces : kInNamespaces);
      return;
    case Containment::job_object:
      host_log(kInJobObject);
      return;
    case Containment::none:
      host_log(kUncontained);
      return;
    case Containment::guard:
      break;
  }
  // Here the namespaces were skipped, not refused, so this returns before the line that quotes a
  // refused step and the system's error.
  if (detail.refused == RefusedStep::skipped) {
    host_log(kGuardSkipped);
    return;
  }
  host_log(std::string(kBelowGuard) + std::string(refused_step_text(detail.refused)) + ": " +
           os_error_text(detail.refused_error));
}

// POSIX paths are bytes; the child receives them as they are, messages show
// them decoded.
std::string text(const fs::path& p) {
  return path_text_lossy(p);
}

bool accepted_model(const std::string& id) {
  for (std::string_view m : kAcceptedModels) {
    if (id == m) return true;
  }
  return false;
}

// The settings file wins over the host preferences; nothing else is passed.
std::optional<std::string> chosen_model_id() {
  // An id that is missing, not a string or not in kAcceptedModels doesn't fail the launch; the
  // search goes on to the preferences. With "large" in the settings and "medium" in the
  // preferences the result is "medium". If neither holds an accepted id, server_environment adds
  // no MODEL_ID.
  const auto settings = load_settings();
  if (settings.is_object()) {
    const auto it = settings.find("model_id");
    if (it != settings.end() && it->is_string() && accepted_model(it->get<std::string>())) {
      return it->get<std::string>();
    }
  }
  auto prefs = load_host_prefs();
  if (prefs.model_id && accepted_model(*prefs.model_id)) return prefs.model_id;
  return std::nullopt;
}

// There is no preflight here, and the banner is logged before the checks, so a launch that fails
// them leaves a banner as well.
Result<ChildProcess> launch_dev_tree(const fs::path& root, const Cancellation& cancel) {
  host_log(kOutputBanner);
  const DevTreeScript how = dev_tree_script();
  const fs::path script = root / how.relative;
  if (!has_file(root, how.relative)) return fail("Missing " + text(script));
  if (!path_is_unicode(script)) return fail("invalid script path");
  LaunchOptions o;
  o.program = how.program;
  // The leading arguments must stand before the script's path, which is added after them.
  o.args = how.leading_args;
  o.args.push_back(script.string());
  o.working_dir = root;
  o.env = {{"HOST", "0.0.0.0"},
           {"PORT", "8787"},
           {"ORVIK_VASK_USER_DATA", user_data_dir().string()},
           {"ORVIK_VASK_BOOTSTRAP_TORCH", "1"},
           {"ORVIK_VASK_ALLOW_NO_TOKEN", "1"}};
  o.stdout_mode = OutputMode::pipe;
  o.stderr_mode = OutputMode::pipe;
  o.contained = true;
  if (cancel.cancelled()) return fail(kCancelledText);
  auto child = start_process(o);
  if (!child) return fail("Failed to start Windows runtime: " + child.error());
  log_containment(*child);
  // A pipe nobody reads fills up and then blocks the child's writes, so the pumps start as soon as
  // the process exists.
  start_output_pumps(*child);
  return std::move(*child);
}

// Runs kPreflightScript in the given interpreter and waits for it to end. The script imports
// backend.app.main, so a broken or incomplete runtime fails here with Python's own error text
// rather than later as a server that never answers.
Status run_preflight(const fs::path& program, const fs::path& root, const fs::path& hf_home,
                     const fs::path& data, const Cancellation& cancel) {
  LaunchOptions o;
  o.program = program;
  o.args = {"-c", std::string(kPreflightScript)};
  o.working_dir = root;
  o.env = {{"HF_HOME", hf_home.string()},
           {"DATA_DIR", data.string()},
           {"HF_HUB_DISABLE_SYMLINKS", "1"},
           {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"}};
  o.stdin_mode = InputMode::closed;
  // A probe that hangs is killed with everything it started, also when the
  // host itself ends meanwhile.
  o.contained = true;
  auto run = run_captured(o, engine_time_limit(kPreflightTimeout), &cancel);
  // Covers a probe that could not be run; one that ran and failed is told apart below.
  if (!run) return fail("preflight spawn failed: " + run.error());
  const std::string out(trim(utf8_lossy(run->out)));
  const std::string err(trim(utf8_lossy(run->err)));
  // Logged before the outcome is judged, so a probe that was cancelled or timed out still leaves
  // what it printed.
  if (!out.empty()) host_log("preflight stdout:\n" + out);
  if (!err.empty()) host_log("preflight stderr:\n" + err);
  // A cancelled or timed-out probe was ended from outside and its exit code says nothing about the
  // import, so both cases are handled before the code is read.
  if (run->cancelled) {
    host_log("preflight cancelled by a stop");
    return fail(kCancelledText);
  }
  if (run->timed_out) {
    return fail("Bundled Python failed preflight (timed out after " +
                std::to_string(kPreflightTimeout.count()) + "s).");
  }
  if (run->exit_code != 0) {
    return fail("Bundled Python failed preflight (code Some(" + std::to_string(run->exit_code) +
                ")).\n" + out + "\n" + err);
  }
  return {};
}

// Gives the arguments that follow the interpreter. run_server.py gets none of its own, with HOST
// and PORT in its environment, while the uvicorn fallback is told the same address and port on its
// command line. Keep the two in step.
std::vector<std::string> server_arguments(const fs::path& root) {
  if (has_file(root, "run_server.py")) {
    const fs::path script = root / "run_server.py";
    host_log("using run_server.py: " + text(script));
    return {script.string()};
  }
  host_log("run_server.py missing — falling back to -m uvicorn");
  return {"-m", "uvicorn", "backend.app.main:app", "--host", "0.0.0.0", "--port", "8787"};
}

// Collects the variables for the bundled server. HF_HOME and DATA_DIR have the same values as in
// the preflight, so the import is tried with the folders the server will use.
Env server_environment(const fs::path& root, const fs::path& hf_home, const fs::path& data) {
  Env env = {{"HOST", "0.0.0.0"},
             {"PORT", "8787"},
             {"HF_HOME", hf_home.string()},
             {"HUGGINGFACE_HUB_CACHE", (hf_home / "hub").string()},
             {"HF_HUB_DISABLE_SYMLINKS", "1"},
             {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
             {"HF_HUB_DISABLE_XET", "1"},
             {"DATA_DIR", data.string()},
             {"OUTPUTS_DIR", (data / "outputs").string()},
             {"DB_PATH", (data / "db" / "history.sqlite3").string()},
             {"ORVIK_VASK_BOOTSTRAP_TORCH", "1"},
             {"ORVIK_VASK_USER_DATA", user_data_dir().string()},
             {"PYTHONUNBUFFERED", "1"},
             {"PYTORCH_CUDA_ALLOC_CONF", "expandable_segments:True"}};
  if (has_folder(root, "bin")) {
    // The bundled folder goes first, so its programs are found before others of the same name. On
    // Linux, root /r and PATH /usr/bin give /r/bin:/usr/bin.
    env.emplace_back("PATH", (root / "bin").string() + std::string(path_list_separator()) +
                                 env_var("PATH").value_or(""));
  }
  const std::string ffmpeg_name = "ffmpeg" + std::string(executable_suffix());
  // The bin folder can exist without ffmpeg, so the file is checked on its own and the variable is
  // set only when it is there.
  if (has_file(root, fs::path("bin") / ffmpeg_name)) {
    const fs::path ffmpeg = root / "bin" / ffmpeg_name;
    host_log("ORVIK_VASK_FFMPEG=" + text(ffmpeg));
    env.emplace_back("ORVIK_VASK_FFMPEG", ffmpeg.string());
  }
  if (auto model = chosen_model_id()) {
    host_log("MODEL_ID=" + *model);
    env.emplace_back("MODEL_ID", *model);
  }
  return env;
}

Result<ChildProcess> launch_runtime_root(App& app, const fs::path& root,
                                         const Cancellation& cancel) {
  // Preflight and server share this one choice of interpreter, so the check holds for the program
  // that is then launched.
  auto program = pick_engine_interpreter(root);
  if (!program) return fail(program.error());
  set_status(app, "Checking bundled Python (first import can take up to a minute)…", cancel);
  host_log("preflight: probing bundled python import…");
  const fs::path hf_home = hf_cache_dir();
  const fs::path data = data_dir();
  if (!path_is_unicode(*program)) return fail("invalid python path");
  if (auto checked = run_preflight(*program, root, hf_home, data, cancel); !checked) {
    return fail(checked.error());
  }
  // Catches a stop that arrived just as the probe finished and so was not reported by it.
  if (cancel.cancelled()) return fail(kCancelledText);

  set_status(app, "Launching studio server process…", cancel);
  host_log("spawn python: " + text(*program) + " (" + runtime_layout_summary(root) + ")");
  host_log(kOutputBanner);
  LaunchOptions o;
  o.program = *program;
  o.working_dir = root;
  o.below_normal_priority = true;
  o.args = server_arguments(root);
  std::error_code ec;
  // These are the folders that OUTPUTS_DIR and DB_PATH point into. Existing ones are fine, and the
  // error code keeps a failure from throwing: the launch goes on and the server meets the missing
  // folder itself.
  fs::create_directories(data / "outputs", ec);
  fs::create_directories(data / "db", ec);
  o.env = server_environment(root, hf_home, data);
  o.stdout_mode = OutputMode::pipe;
  o.stderr_mode = OutputMode::pipe;
  o.contained = true;
  // The last look before the process exists; a stop seen here leaves nothing running to clean up.
  if (cancel.cancelled()) return fail(kCancelledText);
  auto child = start_process(o);
  if (!child) return fail("Failed to start bundled python: " + child.error());
  log_containment(*child);
  start_output_pumps(*child);
  // Moved out, so the caller owns the running server from here on.
  return std::move(*child);
}

}  // namespace

// The location's kind alone picks the path. The development launch takes no App because it posts
// no status of its own.
Result<ChildProcess> launch_studio_server(App& app, const RuntimeLocation& location,
                                          const Cancellation& cancel) {
  if (location.kind == RuntimeLocation::Kind::dev_tree)
    return launch_dev_tree(location.path, cancel);
  return launch_runtime_root(app, location.path, cancel);
}

}  // namespace ov
