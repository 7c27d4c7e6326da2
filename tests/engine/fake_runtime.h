// Runtime roots and source trees built for a test, whose server is the
// fixture studio (configured through OV_FIXTURE_* variables of the test).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine_env.h"

namespace ov::testing {

enum class Interpreter {
  python,       // a copy of the system's python3
  stderr_fail,  // writes one line to standard error and exits 1
  hang,         // never ends, with a child of its own
  hang_closed,  // as hang, but closes its output streams first
  none,         // no interpreter at all
};

struct FakeRuntime {
  Interpreter interpreter = Interpreter::python;
  bool run_server = true;  // without it the server starts as -m uvicorn …
  bool bin = false;
  bool ffmpeg = false;
};

// What a hanging interpreter's child runs as, to find it afterwards.
inline constexpr const char* kHangMarker = "599.25";

// True while a process of a hanging interpreter is alive (zombies have no command line).
inline bool hang_marker_alive() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(kHangMarker) != std::string::npos) return true;
  }
  return false;
}

inline void write_text(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
}

inline std::string run_fixture_py() {
  return "import runpy\nrunpy.run_path(" + std::string("'") + kFixture.string() +
         "', run_name='__main__')\n";
}

inline void make_fake_runtime(const std::filesystem::path& root, const FakeRuntime& rt) {
  namespace fs = std::filesystem;
  fs::create_directories(root);
  const fs::path interpreter = root / "python" / "bin" / "python3";
  switch (rt.interpreter) {
    case Interpreter::python:
      // A copy, not a script around it: a shell would reorder the environment.
      fs::create_directories(interpreter.parent_path());
      fs::copy_file(fs::canonical(python()), interpreter);
      break;
    case Interpreter::stderr_fail:
      write_text(interpreter, "#!/bin/sh\necho 'no python here' >&2\nexit 1\n", true);
      break;
    case Interpreter::hang:
      write_text(interpreter,
                 "#!/bin/sh\necho probing\nsleep " + std::string(kHangMarker) + " &\nwait\n", true);
      break;
    case Interpreter::hang_closed:
      write_text(interpreter,
                 "#!/bin/sh\necho probing\nexec >&- 2>&-\nsleep " + std::string(kHangMarker) +
                     " &\nwait\n",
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
    write_text(root / "uvicorn" / "__init__.py", "");
    write_text(root / "uvicorn" / "__main__.py", run_fixture_py());
  }
  if (rt.bin) fs::create_directories(root / "bin");
  if (rt.ffmpeg) write_text(root / "bin" / "ffmpeg", "#!/bin/sh\n", true);
}

// A source tree whose start script runs the fixture.
inline void make_fake_dev_tree(const std::filesystem::path& root) {
  write_text(root / "scripts" / "run_native.sh",
             "exec " + python().string() + " " + kFixture.string() + " \"$@\"\n");
}

}  // namespace ov::testing
