// Fake programs first on PATH for the rest of a test, standing in for the
// system tools the host runs (nvidia-smi, lspci or PowerShell, tailscale,
// taskkill, ...). Each run of a fake writes what it was told to, records the
// arguments it got, and exits with the code it was given.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ov::testing {

struct FakeRun {
  std::string out{};  // written to standard output
  std::string err{};  // written to standard error
  int exit_code = 0;
  std::chrono::milliseconds delay{0};  // before anything is written
  // A folder whose content the fake copies into the folder named by its last
  // argument, as an unpack tool fills its destination; none when empty.
  std::filesystem::path copies{};
};

// One run of a fake: its arguments (without the program name) and, on
// Windows, the whole command line it was started with.
struct FakeCall {
  std::vector<std::string> args;
  std::string command_line;
};

class FakePrograms {
 public:
  // On Windows the fakes also stand in for Windows' own tools, which are
  // otherwise taken from the system folder before PATH.
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Writes (or replaces) the program `name` (".exe" added on Windows).
  void add(const std::string& name, const FakeRun& run);
  // Every run of `name` so far, in order.
  std::vector<FakeCall> calls(const std::string& name) const;
  // Leaves only the fakes on PATH (Windows still finds its own system folder).
  void only_these();
  const std::filesystem::path& dir() const { return bin_.path(); }

 private:
  TempDir bin_;
  ScopedEnv env_;
};

}  // namespace ov::testing
