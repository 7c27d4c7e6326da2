/*
 * Checks the order in which the runtime search looks at places, mostly by comparing the whole log
 * with the expected lines. The override comes first, then the archives, the unpacked folder and
 * the fallback folders; development trees are found from the home variable or by walking up. Tests
 * steer the search by changing the fixture's search_ before calling resolve(). The last tests call
 * the candidate lists and the time comparison directly, without touching the disk.
 */
#include "runtime/resolve.h"

#include <gmock/gmock.h>

#include "platform/env.h"
#include "platform/system.h"
#include "runtime/extract.h"
#include "runtime/layout.h"
#include "runtime/resolve_fixture.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = RuntimeLocation::Kind;
using testing::ResolveTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ResolveTest, WithoutAnArchiveAnUnpackedRuntimeIsUsed) {
  testing::make_tree(rt(), testing::kRuntimeItems);
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, rt());
  // Without an index the helper expects the four archive places to be probed and absent; only then
  // is the unpacked folder accepted.
  auto expected = archive_probes();
  expected.push_back("using extracted runtime (no bundled zip): " + at(rt()) + " (" + summary() +
                     ")");
  EXPECT_EQ(log(), expected);
}

TEST_F(ResolveTest, OverrideComesFirstAndIsNotProbedTwiceWhenItIsTheUnpackedFolder) {
  const fs::path custom = dir_ / "custom";
  testing::make_tree(custom, testing::kRuntimeItems);
  search_.runtime_override = custom;
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, custom);
  // A usable override ends the search at once, so this one line is the whole log and no archive is
  // probed.
  EXPECT_THAT(log(), ElementsAre("probe ORVIK_VASK_RUNTIME: " + at(custom) + " (" +
                                 runtime_layout_summary(custom) + ")"));

  // The override names the unpacked folder (with a trailing separator), which is
  // not a runtime: it is skipped in the fallback walk without a probe line.
  clear_log();
  // The folder exists but is empty, so it fails as a runtime for what it lacks, not for being
  // absent.
  fs::create_directories(rt());
  search_.runtime_override = fs::path(rt().string() + "/");
  // The last of the fallback folders, so each one before it has to leave a probe line.
  testing::make_tree(*search_.work_dir / "runtime", testing::kRuntimeItems);
  found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, *search_.work_dir / "runtime");
  auto expected =
      std::vector<std::string>{"probe ORVIK_VASK_RUNTIME: " + at(rt()) + "/ (" + summary() + ")"};
  for (auto& line : archive_probes()) expected.push_back(line);
  expected.push_back(
      "runtime.zip extract skipped: runtime.zip missing from install. Reinstall "
      "Orvik Vask. Log: " +
      at(backend_log_path()));
  expected.push_back("resource_dir: " + at(dir_ / "res"));
  // The order matters, since the log is compared line by line. The unpacked folder would head this
  // list but is missing from it, as the override has already covered it.
  for (const char* rel : {"res/runtime", "res/resources/runtime", "app/bin/resources/runtime",
                          "app/bin/runtime", "app/resources/runtime", "work/resources/runtime"}) {
    expected.push_back("probe runtime: " + at(dir_ / rel) + " exists=false (" +
                       runtime_layout_summary(dir_ / rel) + ")");
  }
  expected.push_back("probe runtime: " + at(dir_ / "work/runtime") + " exists=true (" +
                     runtime_layout_summary(dir_ / "work/runtime") + ")");
  EXPECT_EQ(log(), expected);
}

TEST_F(ResolveTest, DevTreeIsFoundFromTheHomeVariableOrByWalkingUp) {
  testing::make_tree(dir_ / "src", {"f:backend/app/main.py", "d:deep/er"});
  // The walk starts two levels below src, so it has to climb past er and deep to find
  // backend/app/main.py.
  search_.work_dir = dir_ / "src/deep/er";
  auto walked = resolve();
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->kind, Kind::dev_tree);
  EXPECT_EQ(walked->path, dir_ / "src");

  testing::make_tree(dir_ / "home", {"f:scripts/run_native.sh"});
  // work_dir still lies under src, so getting home back shows that the variable is tried before
  // the walk.
  search_.home_override = dir_ / "home";
  auto home = resolve();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, dir_ / "home");

  // The home variable's ancestors are not searched; the walk from the
  // executable folder finds the tree instead.
  search_.home_override = dir_ / "src/deep";
  // Moved out of src, so that only the executable folder can lead there.
  search_.work_dir = dir_ / "work";
  search_.exe_dir = dir_ / "src/deep/er";
  auto from_exe = resolve();
  ASSERT_TRUE(from_exe);
  EXPECT_EQ(from_exe->path, dir_ / "src");
}

TEST_F(ResolveTest, NothingAnywhereGivesNone) {
  EXPECT_FALSE(resolve());
  EXPECT_THAT(statuses(), IsEmpty());
  // Unset places must be skipped: the search still has to end with no result when only runtime_dir
  // is left.
  search_.resource_dir.reset();
  search_.resolved_archive.reset();
  search_.exe_dir.reset();
  search_.work_dir.reset();
  EXPECT_FALSE(resolve());
}

TEST(RuntimeCandidatesTest, ListsKeepTheFirstOfEqualPaths) {
  RuntimeSearch s;
  // These spell the same few folders in different ways, with a doubled or trailing slash, so the
  // lists shrink only if paths are compared by their parts. The first spelling stays: /u/runtime/
  // keeps the slash of the override, and runtime_dir is dropped as its repeat.
  s.resource_dir = "/opt/ov/bin";
  s.resolved_archive = "/opt/ov/bin//runtime.zip";
  s.exe_dir = "/opt/ov/bin/";
  s.work_dir = "/opt/ov/bin";
  s.runtime_dir = "/u/runtime";
  s.runtime_override = "/u/runtime/";
  EXPECT_THAT(archive_candidates(s),
              ElementsAre("/opt/ov/bin/runtime.zip", "/opt/ov/bin/resources/runtime.zip"));
  EXPECT_THAT(
      fallback_candidates(s),
      ElementsAre("/u/runtime/", "/opt/ov/bin/runtime", "/opt/ov/bin/resources/runtime",
                  "/opt/ov/resources/runtime", "/opt/ov/bin/desktop/src-shell/resources/runtime"));
  EXPECT_TRUE(same_path("a/b", "a//b/"));
  EXPECT_FALSE(same_path("a/b", "a/B"));
  EXPECT_FALSE(same_path("a/b", "a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "a/b"));
}

TEST(RuntimeCandidatesTest, FileTimesCompareIn100NsTicks) {
  const fs::file_time_type t{};
  EXPECT_EQ(file_time_ticks(t + 100ns) - file_time_ticks(t), 1);
  EXPECT_EQ(file_time_ticks(t + 199ns), file_time_ticks(t + 100ns));
  // Ticks round down, not towards zero: 1 ns before a boundary belongs to the tick before it.
  EXPECT_EQ(file_time_ticks(t - 1ns), file_time_ticks(t) - 1);
}

}  // namespace
}  // namespace ov
