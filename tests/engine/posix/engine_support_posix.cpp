/*
 * Writes the fake runtimes and source trees that the engine tests launch, and prepares options for
 * small child processes. A fake runtime joins a working, failing, hanging or absent interpreter
 * with stub backend files and a script that runs the Python fixture. Hanging interpreters leave a
 * marked sleep in the process list, which hang_marker_alive searches for.
 */
#include "engine/fake_runtime.h"
#include "support/posix/processes.h"

namespace ov::testing {
namespace {

// Runs the fixture as __main__ inside the same interpreter, so no further process stands between
// the launcher and the fixture.
std::string run_fixture_py() {
  return "import runpy\nrunpy.run_path(" + std::string("'") + kFixture.string() +
         "', run_name='__main__')\n";
}

// What a hanging interpreter's child sleeps for: its mark.
const std::string& hang_marker() {
  // Built once per process, so the scripts written below and the later search use the same mark.
  static const std::string mark = own_mark("599");
  return mark;
}

}  // namespace

bool hang_marker_alive() {
  return !processes_with_argument(hang_marker()).empty();
}

LaunchOptions fixture_command(std::vector<std::string> args) {
  LaunchOptions o;
  o.program = python();
  o.args = {kFixture.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

LaunchOptions lingering_child() {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", "sleep 30"};
  return o;
}

LaunchOptions exiting_child(int code) {
  LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", "exit " + std::to_string(code)};
  return o;
}

void make_fake_runtime(const std::filesystem::path& root, const FakeRuntime& rt) {
  namespace fs = std::filesystem;
  fs::create_directories(root);
  const fs::path interpreter = root / "python" / "bin" / "python3";
  switch (rt.interpreter) {
    case Interpreter::python:
      // A copy, not a script around it: a shell would reorder the environment.
      fs::create_directories(interpreter.parent_path());
      // copy_file fails if the target exists, so each fake runtime needs a fresh root.
      fs::copy_file(fs::canonical(python()), interpreter);
      break;
    case Interpreter::stderr_fail:
      write_text(interpreter, "#!/bin/sh\necho 'no python here' >&2\nexit 1\n", true);
      break;
    case Interpreter::hang:
      // The sleep is a child of the shell. Killing the shell alone would leave it running, and the
      // mark makes that visible.
      write_text(interpreter, "#!/bin/sh\necho probing\nsleep " + hang_marker() + " &\nwait\n",
                 true);
      break;
    case Interpreter::hang_closed:
      // Closes both output streams before hanging, so a reader sees the end of the output while
      // the process is still alive.
      write_text(interpreter,
                 "#!/bin/sh\necho probing\nexec >&- 2>&-\nsleep " + hang_marker() + " &\nwait\n",
                 true);
      break;
    case Interpreter::none:
      write_text(root / "python" / "pyvenv.cfg", "home = nowhere\n");
      break;
  }
  write_text(root / "launch.sh", "#!/bin/sh\n", true);
  write_text(root / "backend" / "__init__.py", "");
  write_text(root / "backend" / "app" / "__init__.py", "");
  write_text(root / "backend" / "app" / "main.py", "app = None\n");
  if (rt.run_server) {
    write_text(root / "run_server.py", run_fixture_py());
  } else {
    // Without run_server.py the same fixture sits behind a uvicorn package, where python -m
    // uvicorn finds it from this folder.
    write_text(root / "uvicorn" / "__init__.py", "");
    write_text(root / "uvicorn" / "__main__.py", run_fixture_py());
  }
  if (rt.bin) fs::create_directories(root / "bin");
  if (rt.ffmpeg) write_text(root / "bin" / "ffmpeg", "#!/bin/sh\n", true);
}

void make_fake_dev_tree(const std::filesystem::path& root) {
  // exec replaces the shell with Python, so the launched process becomes the fixture itself, and
  // "$@" passes its arguments on unchanged.
  write_text(root / "scripts" / "run_native.sh",
             "exec " + python().string() + " " + kFixture.string() + " \"$@\"\n");
}

}  // namespace ov::testing
