#include <windows.h>

#include <gmock/gmock.h>

#include "platform/env.h"
#include "platform/system.h"
#include "runtime/extract.h"
#include "runtime/layout.h"
#include "runtime/resolve_fixture.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ResolveTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Windows has no unzip, and tar only on recent systems: the tools here are
// fakes, so the archive's content does not matter, only its size and time.
class ExtractWin32 : public ResolveTest {
 protected:
  void archive(std::uintmax_t size) {
    fs::create_directories(exe_zip().parent_path());
    (void)write_file(exe_zip(), std::string(size, 'z'));
    fs::last_write_time(exe_zip(), base_time_);
  }
  std::string skipped_line() const {
    for (const auto& line : log()) {
      if (line.starts_with("runtime.zip extract skipped: ")) return line;
    }
    return "<none>";
  }
  testing::FakePrograms tools_;
};

TEST_F(ExtractWin32, ToolsRunInOrderWithTheirArgumentsAfterTheUserFoldersAreRescued) {
  testing::make_tree(rt(), testing::kRuntimeItems);
  testing::make_tree(rt(), {"f:hf-cache/hub/model.bin", "f:data/db/history.sqlite3"});
  fs::last_write_time(rt() / "VERSION.txt", base_time_ - 1h);
  archive(1'572'864);
  tools_.add("unzip", {.err = "unzip: not a zip\n", .exit_code = 2});
  tools_.add("tar", {.exit_code = 1});
  tools_.only_these();
  EXPECT_FALSE(resolve());
  // Unpacked beside the runtime folder, moved into place only when complete.
  const std::string z = at(exe_zip()), d = at(staging_dir(rt()));
  const auto unzip = tools_.calls("unzip");
  ASSERT_EQ(unzip.size(), 1u) << ::testing::PrintToString(log());
  EXPECT_THAT(unzip[0].args, ElementsAre("-q", "-o", z, "-d", d));
  const auto tar = tools_.calls("tar");
  ASSERT_EQ(tar.size(), 2u);
  EXPECT_THAT(tar[0].args, ElementsAre("-xf", z, "-C", d));
  EXPECT_THAT(tar[1].args, ElementsAre("-xaf", z, "-C", d));
  EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: could not extract " + z +
                                " (tar -xaf failed (code Some(1)))");
  EXPECT_THAT(statuses(), ElementsAre("Unpacking local engine (~1 MB) — usually 1–5 minutes on "
                                      "first launch…"));
  EXPECT_THAT(log(), Contains("migrated hf-cache to durable path: " + at(user() / "hf-cache")));
  EXPECT_EQ(read_file(user() / "hf-cache/hub/model.bin").value_or(""), "hf-cache/hub/model.bin");
  EXPECT_EQ(read_file(user() / "data/db/history.sqlite3").value_or(""), "data/db/history.sqlite3");
}

TEST_F(ExtractWin32, ToolsThatCannotStartAreReported) {
  archive(10);
  tools_.only_these();
  EXPECT_FALSE(resolve());
  EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: could not extract " + at(exe_zip()) +
                                " (tar -xaf not runnable: " + os_error_text(ERROR_FILE_NOT_FOUND) +
                                ")");
}

// An installed host keeps runtime.zip beside its executable.
TEST(ResourceDirTest, IsTheExecutablesFolder) {
  EXPECT_EQ(resource_dir_for_exe(fs::path(L"C:\\Program Files\\Orvik Vask\\orvik-vask.exe")),
            fs::path(L"C:\\Program Files\\Orvik Vask"));
  EXPECT_EQ(default_resource_dir(), current_exe()->parent_path());
}

}  // namespace
}  // namespace ov
