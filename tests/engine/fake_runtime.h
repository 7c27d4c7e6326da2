// Runtime roots and source trees built for a test, whose server is the
// fixture studio (configured through OV_FIXTURE_* variables of the test).
#pragma once

#include <filesystem>
#include <fstream>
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

// True while a process of a hanging interpreter started by this test program
// is alive.
bool hang_marker_alive();

inline void write_text(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
}

// A runtime root at `root` whose interpreter is the fixture (or a stand-in
// that fails or hangs), laid out as this system's runtimes are.
void make_fake_runtime(const std::filesystem::path& root, const FakeRuntime& rt);

// A source tree whose start script runs the fixture.
void make_fake_dev_tree(const std::filesystem::path& root);

}  // namespace ov::testing
