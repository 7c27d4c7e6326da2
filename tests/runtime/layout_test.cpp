/*
 * Lays out small runtime trees in a temporary folder and checks how they are recognised,
 * summarised and launched from. pick_engine_interpreter is the main path: it chooses a candidate,
 * copies python/python.exe to the branded name if that is absent, and runs the icon step on the
 * .exe files. A failed copy or icon step is logged and the launch goes on, while a tree without an
 * interpreter gives an error. The log lasts for a whole test, so tests that check it after several
 * calls remove it in between.
 */
#include "runtime/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "runtime/ico_bytes.h"
#include "runtime/tree.h"
#include "storage/locations.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::lines_of;
using testing::make_tree;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", (dir_ / "user").string()); }
  std::vector<std::string> log() { return lines_of(read_file(backend_log_path()).value_or("")); }
  fs::path root() const { return dir_ / "rt"; }
  // make_preferred gives backslashes on Windows, as in the logged paths, and changes nothing on
  // POSIX.
  std::string at(const std::string& rel) const { return (root() / rel).make_preferred().string(); }
  std::string skipped(const std::string& rel) const {
    return "engine icon brand skipped for " + at(rel) + " (" +
           testing::refused_icon_update(at(rel)) + "). Task Manager may still show Python.";
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(LayoutTest, RecognisesRuntimeRootsAndDevTrees) {
  struct Case {
    std::vector<std::string> items;
    bool runtime_root;
    bool dev_tree;
  };
  // A runtime root needs an interpreter or pyvenv.cfg under python, run_server.py as a file, and
  // either a launch script or app/backend as a folder. The second case has neither of the last two
  // and so fails. python/Scripts/python.exe does not count here, although pick_engine_interpreter
  // accepts it. For a dev tree one of three files is enough.
  const std::vector<Case> cases = {
      {{"f:python/python.exe", "f:run_server.py", "f:launch.cmd"}, true, false},
      {{"f:python/python.exe", "f:run_server.py"}, false, false},
      {{"f:python/pyvenv.cfg", "f:run_server.py", "f:launch.sh"}, true, false},
      {{"f:python/bin/python3", "f:run_server.py", "d:app/backend"}, true, false},
      {{"f:python/bin/python", "f:run_server.py", "d:app/backend"}, true, false},
      {{"f:python/bin/python", "d:run_server.py", "d:app/backend"}, false, false},
      // app/backend as a file, or as a link to a folder, does not count; a
      // file marker reached through a link does.
      {{"f:python/python.exe", "f:run_server.py", "f:app/backend"}, false, false},
      {{"f:real", "l:python/python.exe>../real", "f:run_server.py", "f:launch.cmd"}, true, false},
      {{"f:python/python.exe", "f:run_server.py", "d:real", "l:app/backend>../real"}, false, false},
      {{"f:python/Scripts/python.exe", "f:run_server.py", "f:launch.cmd"}, false, false},
      {{"f:scripts/run_native.sh"}, false, true},
      {{"f:packaging/windows/run.ps1"}, false, true},
      {{"f:backend/app/main.py"}, false, true},
      {{"d:backend/app/main.py", "d:scripts/run_native.sh"}, false, false},
      {{}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A skipped case still advances i, so the numbers in failure messages match the table.
    if (testing::has_link(cases[i].items) && !testing::symbolic_links_supported()) continue;
    const fs::path dir = dir_ / ("case" + std::to_string(i));
    make_tree(dir, cases[i].items);
    EXPECT_EQ(is_runtime_root(dir), cases[i].runtime_root) << "case " << i;
    EXPECT_EQ(is_dev_tree(dir), cases[i].dev_tree) << "case " << i;
  }
  EXPECT_FALSE(is_runtime_root(dir_ / "absent"));
  EXPECT_FALSE(is_dev_tree(dir_ / "absent"));
}

TEST_F(LayoutTest, SummaryNamesEightItemsInOrder) {
  make_tree(root(), {"f:python/python.exe", "f:launch.cmd", "f:run_server.py", "d:app/backend",
                     "f:VERSION.txt"});
  EXPECT_EQ(runtime_layout_summary(root()),
            "python/python.exe=ok, python/bin/python3=MISSING, python/Scripts/python.exe=MISSING, "
            "launch.cmd=ok, launch.sh=MISSING, run_server.py=ok, app/backend=ok, VERSION.txt=ok");
  // The reverse of the first tree, so each of the eight items is seen both ok and MISSING.
  // app/backend as a file and VERSION.txt as a folder are missing: the kind is checked, not just
  // the name.
  make_tree(dir_ / "other", {"f:python/bin/python3", "f:python/Scripts/python.exe", "f:launch.sh",
                             "f:app/backend", "d:VERSION.txt"});
  EXPECT_EQ(runtime_layout_summary(dir_ / "other"),
            "python/python.exe=MISSING, python/bin/python3=ok, python/Scripts/python.exe=ok, "
            "launch.cmd=MISSING, launch.sh=ok, run_server.py=MISSING, app/backend=MISSING, "
            "VERSION.txt=MISSING");
}

TEST_F(LayoutTest, InterpreterChoiceFollowsTheCandidateOrder) {
  struct Case {
    std::vector<std::string> items;
    std::string choice;  // relative to the root; empty: incomplete
    bool icon_step;
  };
  // Cases with two interpreters fix the order: python/Scripts/python.exe goes before
  // python/bin/python3, the branded name in python/bin before python3, and python3 before python.
  // Folders with those names are passed over.
  const std::vector<Case> cases = {
      {{"f:python/OrvikVaskServer.exe"}, "python/OrvikVaskServer.exe", true},
      {{"f:python/Scripts/python.exe", "f:python/bin/python3"}, "python/Scripts/python.exe", true},
      {{"f:python/bin/orvik-vask-server", "f:python/bin/python3"},
       "python/bin/orvik-vask-server",
       false},
      {{"f:python/bin/python3", "f:python/bin/python"}, "python/bin/python3", false},
      {{"f:python/bin/python"}, "python/bin/python", false},
      {{"f:python/pyvenv.cfg", "f:run_server.py", "f:launch.cmd"}, "", false},
      {{"d:python/bin/python3", "d:python/bin/python"}, "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path r = dir_ / ("case" + std::to_string(i));
    make_tree(r, cases[i].items);
    (void)write_file(r / "orvik.ico", testing::valid_ico());
    // The cases share one log, so it is removed to count this case's lines alone.
    fs::remove(backend_log_path());
    auto picked = pick_engine_interpreter(r);
    if (cases[i].choice.empty()) {
      ASSERT_FALSE(picked) << "case " << i;
      EXPECT_EQ(picked.error(), "Bundled runtime incomplete at " + r.string() + " (" +
                                    runtime_layout_summary(r) + ")");
      continue;
    }
    ASSERT_TRUE(picked) << "case " << i << ": " << picked.error();
    EXPECT_EQ(*picked, r / cases[i].choice) << "case " << i;
    EXPECT_EQ(log().size(), cases[i].icon_step ? 1u : 0u) << "case " << i;
  }
}

TEST_F(LayoutTest, PlainInterpreterIsCopiedToTheBrandedNameOnce) {
  make_tree(root(), {"f:python/python.exe", "f:run_server.py", "f:launch.cmd"});
  (void)write_file(root() / "orvik.ico", testing::valid_ico());
  auto first = pick_engine_interpreter(root());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, root() / "python/OrvikVaskServer.exe");
  // make_tree fills a file with its own relative path, so the content shows what was copied.
  EXPECT_EQ(read_file(*first).value_or(""), "python/python.exe");
  EXPECT_THAT(log(),
              ElementsAre("created branded engine exe " + at("python/OrvikVaskServer.exe"),
                          skipped("python/OrvikVaskServer.exe"), skipped("python/python.exe")));

  // The branded copy now exists. Changing python.exe shows whether the second call reuses that
  // copy or makes it again.
  fs::remove(backend_log_path());
  (void)write_file(root() / "python/python.exe", "a newer interpreter");
  auto second = pick_engine_interpreter(root());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second).value_or(""), "python/python.exe");  // never refreshed
  EXPECT_THAT(log(),
              ElementsAre(skipped("python/OrvikVaskServer.exe"), skipped("python/python.exe")));
}

TEST_F(LayoutTest, FailedCopyFallsBackToPythonExe) {
  // A folder that is not empty stands at the branded name, so neither a copy nor a plain remove
  // can clear the way.
  make_tree(root(), {"f:python/python.exe", "d:python/OrvikVaskServer.exe/inside"});
  (void)write_file(root() / "python/orvik.ico", testing::valid_ico());
  auto picked = pick_engine_interpreter(root());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, root() / "python/python.exe");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  // The system's error text differs by platform, so only the start and the end of the line are
  // fixed.
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("could not create " + at("python/OrvikVaskServer.exe") + ": "));
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*\\(os error .+\\) — launching python\\.exe"));
  // The folder at the branded name gets no icon line. The icon comes from python/orvik.ico, as the
  // root has none.
  EXPECT_EQ(lines[1], skipped("python/python.exe"));
}

TEST_F(LayoutTest, CarriedIconIsWrittenWhenTheRuntimeHasNone) {
  make_tree(root(), {"f:python/python.exe"});
  auto picked = pick_engine_interpreter(root());
  ASSERT_TRUE(picked);
  // Only the size in bytes is compared, so a carried icon of another size needs a new number here.
  EXPECT_EQ(read_file(root() / "orvik.ico").value_or("").size(), 136800u);
  // The icon is written after the copy and before the first executable is tried. Both refusals
  // come from the platform, so the carried icon passed validation.
  EXPECT_THAT(log(),
              ElementsAre("created branded engine exe " + at("python/OrvikVaskServer.exe"),
                          "wrote embedded engine icon " + at("orvik.ico"),
                          skipped("python/OrvikVaskServer.exe"), skipped("python/python.exe")));
}

TEST_F(LayoutTest, UnwritableIconIsSkippedAndTheLaunchGoesOn) {
  make_tree(root(), {"f:python/python.exe", "d:orvik.ico"});
  auto picked = pick_engine_interpreter(root());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, root() / "python/OrvikVaskServer.exe");
  EXPECT_THAT(log(), ElementsAre("created branded engine exe " + at("python/OrvikVaskServer.exe"),
                                 "could not write embedded engine icon: " +
                                     testing::folder_written_as_file_error(),
                                 "engine icon skipped — could not materialize orvik.ico"));
}

TEST_F(LayoutTest, IconStepSkipsMissingExecutablesAndPrefersTheRootIcon) {
  make_tree(root(), {"f:python/python.exe"});
  (void)write_file(root() / "orvik.ico", "not an icon");
  (void)write_file(root() / "python/orvik.ico", testing::valid_ico());
  // The bad root icon wins, and the valid one in python is not tried in its place. Its 11 bytes
  // pass the size check, so the error is about the format. absent.exe leaves no line.
  apply_engine_icon(root(), {root() / "python" / "absent.exe", root() / "python" / "python.exe"});
  EXPECT_THAT(log(), ElementsAre("engine icon brand skipped for " + at("python/python.exe") +
                                 " (not a Windows ICO). Task Manager may still show Python."));
  fs::remove(backend_log_path());
  // With no executables to brand, even the bad icon goes unreported.
  apply_engine_icon(root(), {});
  EXPECT_THAT(log(), IsEmpty());
}

}  // namespace
}  // namespace ov
