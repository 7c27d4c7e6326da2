/*
 * Runs the runtime search against real archives, which the zip tool builds and the search unpacks,
 * and checks both the result and the exact log. A first start unpacks and stamps the marker file
 * with the archive's time; a later start compares the two times to choose between reuse and a new
 * unpack. The last test covers the resource folder derived from the program's path.
 */
#include <gmock/gmock.h>

#include "platform/env.h"
#include "platform/system.h"
#include "runtime/extract.h"
#include "runtime/resolve.h"
#include "runtime/resolve_fixture.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using testing::ResolveTest;
using Kind = RuntimeLocation::Kind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ResolveTest, FirstStartUnpacksAndTheNextStartReuses) {
  make_runtime_zip(exe_zip(), base_time_);
  auto first = resolve();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::runtime_root);
  EXPECT_EQ(first->path, rt());
  // Index 2 is exe_zip(), so two absent candidates are logged before it.
  auto expected = archive_probes(2);
  expected.insert(expected.end(), {unpacking(), "extracting " + at(exe_zip()) + " → " + at(rt()),
                                   "extract via unzip ok", "Local engine unpacked."});
  EXPECT_EQ(log(), expected);
  EXPECT_THAT(statuses(), ElementsAre(unpacking(), "Local engine unpacked."));
  // The entries carry their old stored times; the marker now carries the archive's.
  EXPECT_EQ(fs::last_write_time(rt() / "VERSION.txt"), base_time_);
  // make_runtime_zip stamps the entries 400 days before base_time_, and the unpack restores that.
  EXPECT_LT(fs::last_write_time(rt() / "run_server.py"), base_time_);

  clear_log();
  auto second = resolve();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, rt());
  expected = archive_probes(2);
  expected.push_back("using extracted runtime: " + at(rt()) + " (" + summary() + ")");
  EXPECT_EQ(log(), expected);
  // clear_log empties only the log file, not the shell's events, so a count still at 2 shows that
  // reuse sent no status.
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(ResolveTest, ArchiveSizeIsShownInWholeMebibytes) {
  make_zip(exe_zip(), testing::kRuntimeItems, base_time_, base_time_);
  // 1,572,864 bytes are 1.5 MiB, which must show as ~1 MB: the size is cut, not rounded to 2.
  fs::resize_file(exe_zip(), 1'572'864);  // still found first; unzip then rejects it
  (void)resolve();
  EXPECT_EQ(statuses().at(0),
            "Unpacking local engine (~1 MB) — usually 1–5 minutes on first launch…");
}

TEST_F(ResolveTest, MarkerTimeDecidesBetweenReuseAndUnpackIn100NsSteps) {
  struct Case {
    const char* what;
    bool version_file;
    // base_time_ is a whole second, so it lies on a 100 ns boundary: 99 ns later is still the same
    // step, while 1 ns earlier already falls into the step before and counts as older.
    fs::file_time_type::duration marker_offset;  // marker time minus archive time
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same time", true, 0ns, true},
      {"later", true, 1s, true},
      {"earlier", true, -1s, false},
      {"later within the same 100 ns", true, 99ns, true},
      {"one nanosecond into the previous 100 ns", true, -1ns, false},
      {"no VERSION.txt, run_server.py later", false, 1s, true},
      {"no VERSION.txt, run_server.py earlier", false, -1s, false},
  };
  make_runtime_zip(exe_zip(), base_time_);
  for (const auto& c : cases) {
    fs::remove_all(rt());
    auto items = testing::kRuntimeItems;
    // Relies on VERSION.txt being the last of kRuntimeItems; without it run_server.py serves as
    // the marker.
    if (!c.version_file) items.pop_back();
    testing::make_tree(rt(), items);
    // Must come after make_tree, which gives the files the current time.
    fs::last_write_time(freshness_marker(rt()), base_time_ + c.marker_offset);
    clear_log();
    ASSERT_TRUE(resolve()) << c.what;
    const std::string reuse = "using extracted runtime: " + at(rt()) + " (" + summary() + ")";
    EXPECT_EQ(log().back() == reuse, c.reused) << c.what << ": " << log().back();
    EXPECT_EQ(log().back() == "Local engine unpacked.", !c.reused) << c.what;
  }
}

// The share folder is used only when it exists: copy/bin has none beside it, so the program's own
// folder is the answer, as it is for build.
TEST(ResourceDirTest, InstalledProgramsLookInShareBesideTheirBinFolder) {
  testing::TempDir dir;
  testing::make_tree(dir.path(), {"f:usr/bin/orvik-vask", "d:usr/share/orvik-vask",
                                  "f:build/orvik-vask", "f:copy/bin/orvik-vask"});
  EXPECT_EQ(resource_dir_for_exe(dir / "usr/bin/orvik-vask"), dir / "usr/share/orvik-vask");
  EXPECT_EQ(resource_dir_for_exe(dir / "build/orvik-vask"), dir / "build");
  EXPECT_EQ(resource_dir_for_exe(dir / "copy/bin/orvik-vask"), dir / "copy/bin");
  EXPECT_EQ(default_resource_dir(), current_exe()->parent_path());
}

}  // namespace
}  // namespace ov
