#include "platform/files.h"
#include "platform/system.h"
#include "platform/win32/spawn_win32.h"
#include "support/fake_programs.h"

namespace ov::testing {

FakePrograms::~FakePrograms() {
  win32::use_system_tools_folder(std::nullopt);
}

// A copy of the test child program, which plays the fake when it is started
// under another name: it reads what to do from NAME.fake beside itself.
void FakePrograms::add(const std::string& name, const FakeRun& run) {
  const auto exe = bin_ / (name + ".exe");
  std::error_code ec;
  std::filesystem::copy_file(OV_TEST_CHILD, exe, std::filesystem::copy_options::overwrite_existing,
                             ec);
  const std::string behaviour =
      std::to_string(run.exit_code) + "\n" + std::to_string(run.delay.count()) + "\n" +
      std::to_string(run.out.size()) + "\n" + run.out + "\n" + std::to_string(run.err.size()) +
      "\n" + run.err + "\n" + path_text_lossy(run.copies) + "\n";
  (void)write_file(bin_ / (name + ".fake"), behaviour);
  win32::use_system_tools_folder(bin_.path());
}

}  // namespace ov::testing
