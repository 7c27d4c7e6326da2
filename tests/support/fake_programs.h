// Fake programs first on PATH for the rest of a test: each is a small sh
// script standing in for a system tool (nvidia-smi, lspci, tailscale, xdg-open).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace ov::testing {

class FakePrograms {
 public:
  FakePrograms() { env_.set("PATH", bin_.path().string() + ":" + std::string(::getenv("PATH"))); }

  // Writes (or replaces) the program `name` running `script` under /bin/sh.
  void add(const std::string& name, const std::string& script) {
    const auto p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // Leaves only the fakes on PATH.
  void only_these() { env_.set("PATH", bin_.path().string()); }
  const std::filesystem::path& dir() const { return bin_.path(); }

 private:
  TempDir bin_;
  ScopedEnv env_;
};

}  // namespace ov::testing
