#include "runtime/extract.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "runtime/layout.h"
#include "runtime/runtime_fixture.h"
#include "support/posix/processes.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExtractTest : public testing::RuntimeFixture {
 protected:
  // An unpacked runtime from an older archive, holding what older versions kept inside it.
  void old_runtime_with_user_folders() {
    testing::make_tree(rt(), testing::kRuntimeItems);
    testing::make_tree(rt(), {"f:hf-cache/hub/model.bin", "f:data/db/history.sqlite3",
                              "f:stale-from-old-version.txt"});
    fs::last_write_time(rt() / "VERSION.txt", base_time_ - 1h);
  }
  // A program on a PATH of its own: a shell script body.
  void fake_tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "fakebin" / name;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p, "#!/bin/sh\n" + body + "\n"));
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() const { return read_file(dir_ / "calls.txt").value_or(""); }
  std::string record() const {
    return "echo \"$0 $*\" >> '" + (dir_ / "calls.txt").string() + "'; ";
  }
  void use_fake_path() { env_.set("PATH", (dir_ / "fakebin").string()); }
  std::string skipped_line() const {
    for (const auto& line : log()) {
      if (line.starts_with("runtime.zip extract skipped: ")) return line;
    }
    return "<none>";
  }
  void expect_user_folders_rescued() const {
    EXPECT_EQ(read_file(user() / "hf-cache/hub/model.bin").value_or(""), "hf-cache/hub/model.bin");
    EXPECT_EQ(read_file(user() / "data/db/history.sqlite3").value_or(""),
              "data/db/history.sqlite3");
  }
};

TEST_F(ExtractTest, NewerArchiveReextractsAfterRescuingCacheAndData) {
  old_runtime_with_user_folders();
  make_runtime_zip(exe_zip(), base_time_);
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, rt());
  const auto lines = log();
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_THAT(tail,
              ElementsAre("bundled runtime.zip is newer than " + at(rt()) + " — re-extracting",
                          StartsWith("Unpacking local engine (~0 MB)"),
                          "migrated hf-cache to durable path: " + at(user() / "hf-cache"),
                          "migrated data to durable path: " + at(user() / "data"),
                          "extracting " + at(exe_zip()) + " → " + at(rt()), "extract via unzip ok",
                          "Local engine unpacked."));
  expect_user_folders_rescued();
  EXPECT_FALSE(fs::exists(rt() / "stale-from-old-version.txt"));
  EXPECT_FALSE(fs::exists(rt() / "hf-cache"));
  EXPECT_TRUE(is_runtime_root(rt()));
  // The old runtime was renamed aside, then deleted there.
  EXPECT_FALSE(fs::exists(user() / "runtime.old-1"));
}

// What an earlier replacement could not delete goes at the next start, and
// only what carries a replaced runtime's name.
TEST_F(ExtractTest, ReplacedRuntimesLeftBesideGoAtTheNextStart) {
  make_runtime_zip(exe_zip(), base_time_);
  testing::make_tree(rt(), testing::kRuntimeItems);
  testing::make_tree(user() / "runtime.old-3", {"f:python/lib/site.py", "d:hf-cache/hub"});
  testing::make_tree(user() / "runtime.old-mine", {"f:notes.txt"});
  testing::make_tree(user() / "runtime.old-", {"f:notes.txt"});
  const auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, rt());
  EXPECT_THAT(log(),
              ::testing::Contains("removed replaced runtime " + at(user() / "runtime.old-3")));
  EXPECT_FALSE(fs::exists(user() / "runtime.old-3"));
  EXPECT_TRUE(fs::exists(user() / "runtime.old-mine" / "notes.txt"));
  EXPECT_TRUE(fs::exists(user() / "runtime.old-" / "notes.txt"));
}

TEST_F(ExtractTest, FilledDurableFoldersAreNotOverwritten) {
  old_runtime_with_user_folders();
  testing::make_tree(user(), {"f:hf-cache/newer.bin", "f:data/outputs/song.wav"});
  make_runtime_zip(exe_zip(), base_time_);
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(fs::exists(user() / "hf-cache/newer.bin"));
  EXPECT_TRUE(fs::exists(user() / "data/outputs/song.wav"));
  // The old runtime's studio data is the user's work: it is set aside, not deleted.
  EXPECT_EQ(read_file(user() / "data.from-runtime/db/history.sqlite3").value_or(""),
            "data/db/history.sqlite3");
  EXPECT_THAT(log(), ::testing::Contains("kept data of the replaced runtime at " +
                                         at(user() / "data.from-runtime")));
}

TEST_F(ExtractTest, FailedRescueKeepsTheOldRuntimeAndSearchesOn) {
  struct Case {
    const char* what;
    const char* blocker;  // a file where the durable folder would go
    std::string line;
  };
  const std::vector<Case> cases = {
      {"hf-cache", "hf-cache",
       "could not move hf-cache " + at(rt() / "hf-cache") + " → " + at(user() / "hf-cache") +
           " (will re-download if needed)"},
      {"data", "data",
       "could not move data " + at(rt() / "data") + " → " + at(user() / "data") +
           " (history may reset)"},
  };
  make_runtime_zip(exe_zip(), base_time_);
  for (const auto& c : cases) {
    fs::remove_all(user());
    old_runtime_with_user_folders();
    ASSERT_TRUE(write_file(user() / c.blocker, "in the way"));
    clear_log();
    EXPECT_FALSE(resolve()) << c.what;
    EXPECT_THAT(log(), ::testing::Contains(c.line)) << c.what;
    EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: old runtime kept at " + at(rt()) +
                                  " (its " + c.what + " could not be moved out)");
    EXPECT_TRUE(fs::exists(
        rt() / c.what / (c.what == std::string("data") ? "db/history.sqlite3" : "hub/model.bin")));
    EXPECT_TRUE(is_runtime_root(rt())) << c.what;
  }
}

TEST_F(ExtractTest, ToolsRunInOrderWithTheirArgumentsAndFailureTexts) {
  old_runtime_with_user_folders();
  make_runtime_zip(exe_zip(), base_time_);
  fake_tool("unzip", record() + "exit 2");
  fake_tool("tar", record() + "exit 1");
  use_fake_path();
  EXPECT_FALSE(resolve());
  // Unpacked beside the runtime folder, moved into place only when complete.
  const std::string z = at(exe_zip()), d = at(staging_dir(rt())), bin = at(dir_ / "fakebin");
  EXPECT_EQ(calls(), bin + "/unzip -q -o " + z + " -d " + d + "\n" + bin + "/tar -xf " + z +
                         " -C " + d + "\n" + bin + "/tar -xaf " + z + " -C " + d + "\n");
  EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: could not extract " + z +
                                " (tar -xaf failed (code Some(1)))");
  expect_user_folders_rescued();
}

TEST_F(ExtractTest, TarIsTriedWhenUnzipFails) {
  // GNU tar cannot read zip archives; this tar stands in for one that can
  // (Windows' bsdtar) by handing the archive to the real unzip.
  make_runtime_zip(exe_zip(), base_time_);
  fake_tool("unzip", record() + "exit 2");
  fake_tool("tar", record() + "[ \"$1\" = -xf ] && exec /usr/bin/unzip -q -o \"$2\" -d \"$4\"");
  use_fake_path();
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, rt());
  EXPECT_THAT(log(), ::testing::Contains("extract via tar -xf ok"));
  EXPECT_EQ(testing::lines_of(calls()).size(), 2u);
  EXPECT_EQ(statuses().back(), "Local engine unpacked.");
}

TEST_F(ExtractTest, ToolsThatCannotStartAreReported) {
  make_runtime_zip(exe_zip(), base_time_);
  fs::create_directories(dir_ / "fakebin");
  use_fake_path();
  EXPECT_FALSE(resolve());
  EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: could not extract " + at(exe_zip()) +
                                " (tar -xaf not runnable: No such file or directory (os error 2))");
}

TEST_F(ExtractTest, BadArchivesEndInTheFallbackSearch) {
  testing::make_tree(*search_.work_dir / "runtime", testing::kRuntimeItems);
  const fs::path fallback = *search_.work_dir / "runtime";

  // Not a runtime inside.
  make_zip(exe_zip(), {"f:readme.txt"}, base_time_, base_time_);
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fallback);
  EXPECT_EQ(skipped_line(), "runtime.zip extract skipped: extracted runtime incomplete at " +
                                at(rt()) + " (" + runtime_layout_summary(rt()) + ")");

  // Not an archive at all: every real tool rejects it.
  clear_log();
  ASSERT_TRUE(write_file(exe_zip(), "PK but not really a zip file"));
  found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, fallback);
  EXPECT_THAT(skipped_line(), StartsWith("runtime.zip extract skipped: could not extract " +
                                         at(exe_zip()) + " (tar -xaf failed (code Some("));
  EXPECT_THAT(statuses(), ::testing::Not(::testing::Contains("Local engine unpacked.")));
}

// A stop while the unpack tool runs: the tool is killed, the search looks no
// further (not even at a runtime it could use), and the next start unpacks
// again, since the cut-short unpack never marked the runtime current.
TEST_F(ExtractTest, AStopDuringTheUnpackEndsTheSearchAndTheNextStartUnpacksAgain) {
  testing::make_tree(*search_.work_dir / "runtime", testing::kRuntimeItems);
  make_runtime_zip(exe_zip(), base_time_);
  const fs::path started = dir_ / "started";
  // The tool's sleep carries this test program's mark: a tool of another run
  // still alive cannot count here.
  const std::string mark = testing::own_mark("62");
  fake_tool("unzip", "/usr/bin/unzip \"$@\" || exit 1\n: > '" + started.string() +
                         "'\nexec /bin/sleep " + mark);
  use_fake_path();
  const auto tool_alive = [&] { return !testing::processes_with_argument(mark).empty(); };
  Cancellation cancel;
  std::thread stop([&] {
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  const auto found = resolve_runtime(*app_, search_, cancel);
  stop.join();
  EXPECT_FALSE(found);
  EXPECT_THAT(log(), ::testing::Contains("extract via unzip cancelled by a stop"));
  EXPECT_EQ(skipped_line(), "<none>");
  for (const auto& line : log()) EXPECT_THAT(line, ::testing::Not(StartsWith("probe runtime:")));
  EXPECT_THAT(statuses(), ElementsAre(StartsWith("Unpacking local engine")));
  for (int i = 0; i < 100 && tool_alive(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(tool_alive());
  // The cut-short copy is gone, and nothing stands where a runtime would.
  EXPECT_FALSE(fs::exists(rt()));
  EXPECT_FALSE(fs::exists(staging_dir(rt())));

  fake_tool("unzip", "exec /usr/bin/unzip \"$@\"");
  clear_log();
  const auto again = resolve();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, rt());
  EXPECT_THAT(log(), ::testing::Contains("extract via unzip ok"));
  EXPECT_EQ(statuses().back(), "Local engine unpacked.");
}

TEST_F(ExtractTest, RuntimeFolderThatCannotBeCreatedEndsInTheFallbackSearch) {
  // A user data "folder" that is a file: nothing can be created below it (the
  // log cannot be written either, so the outcome is read from the result).
  ASSERT_TRUE(write_file(dir_ / "not-a-folder", ""));
  env_.set("ORVIK_VASK_USER_DATA", (dir_ / "not-a-folder").string());
  search_.runtime_dir = dir_ / "not-a-folder/runtime";
  make_runtime_zip(exe_zip(), base_time_);
  testing::make_tree(*search_.work_dir / "runtime", testing::kRuntimeItems);
  auto found = resolve();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, *search_.work_dir / "runtime");
  EXPECT_THAT(statuses(), ElementsAre(StartsWith("Unpacking local engine")));
  EXPECT_EQ(read_file(dir_ / "not-a-folder").value_or("?"), "");
}

// A tool that fails halfway leaves files behind, enough of them to pass for a
// runtime: none of that may stand in the runtime folder afterwards, and the
// failure says what the user can do something about.
TEST_F(ExtractTest, FailedUnpacksNameTheirCauseAndLeaveNoRuntimeBehind) {
  const std::string no_tar = "echo 'tar: This does not look like a tar archive' >&2; exit 2";
  struct Case {
    const char* what;
    std::string unzip, tar, last_error;
  };
  const std::vector<Case> cases = {
      {"unzip's disk-full code, tar cannot read zips",
       "/usr/bin/unzip \"$@\"; echo \"$5/run_server.py:  write error (disk full?).\"; exit 50",
       no_tar, "unzip failed (code Some(50)): no space left on the disk"},
      {"a refused write reported by the first tar", "exit 9",
       "[ \"$1\" = -xf ] && { echo 'tar: python: Cannot mkdir: Permission denied' >&2; exit 2; "
       "}; " +
           no_tar,
       "tar -xf failed (code Some(2)): permission denied"},
      {"a read-only file system", "echo 'error:  cannot create x: Read-only file system'; exit 1",
       "exit 2", "unzip failed (code Some(1)): read-only file system"},
  };
  make_runtime_zip(exe_zip(), base_time_);
  use_fake_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_tool("unzip", record() + "/usr/bin/readlink /proc/self/fd/0 >> '" +
                           (dir_ / "calls.txt").string() + "'; " + c.unzip);
    fake_tool("tar", c.tar);
    clear_log();
    fs::remove(dir_ / "calls.txt");
    const auto found = resolve();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().unpack_error,
              "could not extract " + at(exe_zip()) + " (" + c.last_error + ")");
    EXPECT_FALSE(fs::exists(rt()));
    EXPECT_FALSE(fs::exists(staging_dir(rt())));
    // Asked nothing on a terminal: its input is the null device.
    EXPECT_THAT(calls(), HasSubstr("\n/dev/null\n"));
  }
  // What unzip printed is in the log, under its name.
  EXPECT_THAT(log(), ::testing::Contains(StartsWith("unzip: error:  cannot create x")));

  // Without the archive, nothing of the failed unpacks is taken for a runtime.
  fs::remove(exe_zip());
  const auto without = resolve();
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().unpack_error, std::nullopt);
}

TEST_F(ExtractTest, AToolStillRunningAfterTheLimitIsEndedAndNamed) {
  make_runtime_zip(exe_zip(), base_time_);
  const std::string mark = testing::own_mark("61");
  fake_tool("unzip", record() + "/usr/bin/unzip \"$@\"; exec /bin/sleep " + mark);
  fake_tool("tar", record() + "exit 0");
  use_fake_path();
  search_.unpack_limit = 200ms;
  const auto found = resolve();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().unpack_error,
            "could not extract " + at(exe_zip()) + " (unzip did not finish within 200 ms)");
  // A hung tool is not followed by the next one, and it is gone with its copy.
  EXPECT_EQ(testing::lines_of(calls()).size(), 1u);
  EXPECT_FALSE(fs::exists(rt()));
  EXPECT_FALSE(fs::exists(staging_dir(rt())));
  const auto tool_alive = [&] { return !testing::processes_with_argument(mark).empty(); };
  for (int i = 0; i < 250 && tool_alive(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(tool_alive());
}

}  // namespace
}  // namespace ov
