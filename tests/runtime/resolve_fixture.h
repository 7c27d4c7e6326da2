// The runtime search tests' fixture: what the search logs for each archive candidate.
#pragma once

#include <string>
#include <vector>

#include "runtime/layout.h"
#include "runtime/runtime_fixture.h"

namespace ov::testing {

class ResolveTest : public RuntimeFixture {
 protected:
  // Lists the expected probe lines up to the candidate that is found, as the search stops there.
  // With found_at 2 that is three lines, the last with exists=true; the default -1 gives four
  // lines with exists=false.
  std::vector<std::string> archive_probes(int found_at = -1) const {
    const std::vector<fs::path> order = {dir_ / "res/runtime.zip",
                                         dir_ / "res/resources/runtime.zip", exe_zip(),
                                         dir_ / "app/bin/resources/runtime.zip"};
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      out.push_back("probe runtime.zip: " + at(order[i]) +
                    " exists=" + (i == found_at ? "true" : "false"));
      if (i == found_at) break;
    }
    return out;
  }
  std::string unpacking() const {
    // The small test archive rounds down to 0.
    return "Unpacking local engine (~0 MB) — usually 1–5 minutes on first launch…";
  }
  // Reads rt() when called, so call it once the tree is in place.
  std::string summary() const { return runtime_layout_summary(rt()); }
};

}  // namespace ov::testing
