/*
 * Places symbolic links where the interpreter choice and the icon step expect plain files, then
 * checks that nothing is written to the places they name. Where the log is compared, its exact
 * lines and their order tell which step was skipped and why. SetUp sets the user data folder
 * before each test body, so the log starts out empty in a fresh temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "runtime/ico_bytes.h"
#include "runtime/layout.h"
#include "runtime/tree.h"
#include "storage/locations.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using ::testing::ElementsAre;
using testing::lines_of;
using testing::make_tree;

class LayoutLinks : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", (dir_ / "user").string()); }
  std::vector<std::string> log() { return lines_of(read_file(backend_log_path()).value_or("")); }
  fs::path root() const { return dir_ / "rt"; }
  std::string at(const std::string& rel) const { return (root() / rel).string(); }
  std::string skipped(const std::string& rel) const {
    return "engine icon brand skipped for " + at(rel) + " (" +
           testing::refused_icon_update(at(rel)) + "). Task Manager may still show Python.";
  }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(LayoutLinks, BrandedNameAsALinkIsReplacedWithoutWritingThroughIt) {
  make_tree(dir_ / "outside", {"f:precious"});
  // The link is resolved from its own folder, rt/python, and so names outside/precious. make_tree
  // writes a file's relative path as its content, so a copy made through the link would turn
  // "precious" into "python/python.exe".
  make_tree(root(), {"f:python/python.exe", "l:python/OrvikVaskServer.exe>../../outside/precious"});
  (void)write_file(root() / "orvik.ico", testing::valid_ico());
  auto picked = pick_engine_interpreter(root());
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, root() / "python/OrvikVaskServer.exe");
  // status() would follow a link and report a regular file in either case; symlink_status() tells
  // the two apart.
  EXPECT_EQ(fs::symlink_status(*picked).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(dir_ / "outside/precious").value_or(""), "precious");
}

TEST_F(LayoutLinks, IconLinkIsNeverWrittenThrough) {
  // A link to a readable icon is read as the icon; a dangling one is not
  // turned into a file at its target by the carried icon.
  make_tree(dir_ / "outside", {});
  make_tree(root(), {"f:python/Scripts/python.exe", "l:orvik.ico>../outside/absent.ico"});
  apply_engine_icon(root(), {root() / "python/Scripts/python.exe"});
  EXPECT_FALSE(fs::exists(dir_ / "outside/absent.ico"));
  // Error 40 is ELOOP on Linux. With no icon to apply, the interpreter is not tried and has no
  // line of its own.
  EXPECT_THAT(log(), ElementsAre("could not write embedded engine icon: Too many levels of "
                                 "symbolic links (os error 40)",
                                 "engine icon skipped — could not materialize orvik.ico"));
}

TEST_F(LayoutLinks, AnInterpreterThatIsALinkIsCopiedButNeverBranded) {
  // A Windows venv made with links: python.exe names the system's interpreter.
  make_tree(dir_ / "system", {"f:python.exe"});
  make_tree(root(), {"l:python/python.exe>../../system/python.exe"});
  (void)write_file(root() / "orvik.ico", testing::valid_ico());
  auto picked = pick_engine_interpreter(root());
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, root() / "python/OrvikVaskServer.exe");
  EXPECT_EQ(fs::symlink_status(*picked).type(), fs::file_type::regular);
  // The copy follows the link: this is the content of system/python.exe, held in a file of its
  // own.
  EXPECT_EQ(read_file(*picked).value_or(""), "python.exe");
  // The copy is an ordinary file and gets as far as the refused update; python.exe is passed over
  // for being a link.
  EXPECT_THAT(log(), ElementsAre("created branded engine exe " + at("python/OrvikVaskServer.exe"),
                                 skipped("python/OrvikVaskServer.exe"),
                                 "engine icon brand skipped for " + at("python/python.exe") +
                                     " (a symbolic link; the file it names is left as it is). "
                                     "Task Manager may still show Python."));
  EXPECT_EQ(read_file(dir_ / "system/python.exe").value_or(""), "python.exe");
}

}  // namespace
}  // namespace ov
