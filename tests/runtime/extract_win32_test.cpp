#include <windows.h>

#include <gmock/gmock.h>

#include <algorithm>

#include "platform/env.h"
#include "platform/system.h"
#include "runtime/extract.h"
#include "runtime/layout.h"
#include "runtime/resolve_fixture.h"
#include "support/fake_programs.h"
#include "support/win32/long_paths.h"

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

// An old runtime replaced by a newer archive, with an unpack tool that fills its
// destination with a complete runtime.
class ReplaceWin32 : public ExtractWin32 {
 protected:
  void SetUp() override {
    ExtractWin32::SetUp();
    testing::make_tree(rt(), testing::kRuntimeItems);
    fs::last_write_time(rt() / "VERSION.txt", base_time_ - 1h);
    archive(10);
    const fs::path fresh = dir_ / "fresh";
    testing::make_tree(fresh, testing::kRuntimeItems);
    ASSERT_TRUE(write_file(fresh / "VERSION.txt", "fresh"));
    tools_.add("unzip", {.copies = fresh});
    tools_.only_these();
  }
  // What stands beside the runtime folder under a name derived from it.
  std::vector<std::string> beside_runtime() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(rt().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("runtime")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_fresh_runtime() const {
    EXPECT_TRUE(is_runtime_root(rt()));
    EXPECT_EQ(read_file(rt() / "VERSION.txt").value_or(""), "fresh");
    EXPECT_FALSE(fs::exists(rt() / "python" / "python311.dll"));
  }
};

TEST_F(ReplaceWin32, ARuntimeWithPathsPastTheOldLimitIsReplacedWithNothingLeft) {
  const std::wstring deep = testing::make_deep_file(rt() / "python" / "Lib" / "site-packages", 300);
  ASSERT_TRUE(testing::exists_long(deep));
  const auto found = resolve();
  ASSERT_TRUE(found) << ::testing::PrintToString(log());
  EXPECT_EQ(found->path, rt());
  expect_fresh_runtime();
  EXPECT_FALSE(testing::exists_long(deep));
  EXPECT_THAT(beside_runtime(), ElementsAre("runtime"));
}

// A scanner holds a file of the old runtime without leave to delete it: the new
// runtime is complete all the same, the rest of the old one is logged and set
// aside, and the next start removes it once the handle is closed.
TEST_F(ReplaceWin32, AFileHeldOpenLeavesACompleteRuntimeAndALoggedLeftoverForTheNextStart) {
  const fs::path held_path = rt() / "python" / "python311.dll";
  ASSERT_TRUE(write_file(held_path, "dll"));
  OwnedHandle held(::CreateFileW(held_path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  ASSERT_TRUE(held.valid());
  const fs::path aside = rt().parent_path() / "runtime.old-1";

  const auto found = resolve();
  ASSERT_TRUE(found) << ::testing::PrintToString(log());
  expect_fresh_runtime();
  EXPECT_THAT(log(),
              Contains("replaced runtime left at " + at(aside) + " (" +
                       at(aside / "python" / "python311.dll") + ": " +
                       os_error_text(ERROR_SHARING_VIOLATION) + ") — removed at the next start"));
  EXPECT_THAT(beside_runtime(), ElementsAre("runtime", "runtime.old-1"));
  // Only the held file is left of it.
  EXPECT_FALSE(fs::exists(aside / "VERSION.txt"));

  clear_log();
  ASSERT_TRUE(resolve());
  EXPECT_THAT(log(), Contains("replaced runtime still left at " + at(aside) + " (" +
                              at(aside / "python" / "python311.dll") + ": " +
                              os_error_text(ERROR_SHARING_VIOLATION) + ")"));
  held.reset();
  clear_log();
  ASSERT_TRUE(resolve());
  EXPECT_THAT(log(), Contains("removed replaced runtime " + at(aside)));
  EXPECT_THAT(beside_runtime(), ElementsAre("runtime"));
  expect_fresh_runtime();
}

// An installed host keeps runtime.zip beside its executable.
TEST(ResourceDirTest, IsTheExecutablesFolder) {
  EXPECT_EQ(resource_dir_for_exe(fs::path(L"C:\\Program Files\\Orvik Vask\\orvik-vask.exe")),
            fs::path(L"C:\\Program Files\\Orvik Vask"));
  EXPECT_EQ(default_resource_dir(), current_exe()->parent_path());
}

}  // namespace
}  // namespace ov
