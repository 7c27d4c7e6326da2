/*
 * Exercises the file-writing calls on Windows against real files in a temporary folder: replacing
 * a whole file, staging and then committing, creating a file that must not exist yet, and
 * appending. The fixture supplies the folder and the target path, tests read results back as text,
 * and the access checks look at who may open the file. Several tests also list the folder, so a
 * temporary file left beside the target fails them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/files.h"
#include "platform/handle.h"
#include "support/file_access.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

std::string content(const fs::path& p) {
  // A failed read becomes a text that no test expects, so the comparison fails and shows why.
  return read_file(p).value_or("<unreadable>");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The iterator promises no order, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Built from `dir_`, which therefore has to stay declared above it.
  fs::path target_ = dir_ / "settings.json";
};

TEST_F(FilesTest, ReplacesTheWholeContentOwnerOnlyThroughTheDaclAndLeavesNothingBehind) {
  // The long text comes first so that a leftover tail would show: overwriting only the first 5 of
  // 5000 bytes would leave 4995 letters behind "short". Starting out shared makes the later
  // owner-only check prove a change.
  ASSERT_TRUE(write_file_replacing(target_, std::string(5000, 'a'), FileMode::shared));
  EXPECT_TRUE(testing::shared_access(target_));
  ASSERT_TRUE(write_file_replacing(target_, "short", FileMode::owner_only));
  EXPECT_EQ(content(target_), "short");
  EXPECT_TRUE(testing::owner_only(target_));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

// Another program holding the file open (without leave to delete it) refuses
// the rename: the content is written in place instead, still owner-only.
TEST_F(FilesTest, ARenameRefusedByAnOpenHandleFallsBackToWritingInPlace) {
  // Longer than its replacement on purpose: writing in place without cutting the file would leave
  // "new and longer".
  std::ofstream(target_, std::ios::binary) << "old and longer";
  // Write sharing has to stay in the flags, or this handle would block the in-place write as well
  // as the rename.
  OwnedHandle held(::CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(write_file_replacing(target_, "new", FileMode::owner_only));
  held.reset();
  EXPECT_EQ(content(target_), "new");
  // Wine sets a DACL only on a file it creates; an existing one keeps its own.
  if (!testing::dacl_set_only_at_creation()) {
    EXPECT_TRUE(testing::owner_only(target_));
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, StagedContentIsInPlaceOnlyAfterTheCommit) {
  std::ofstream(target_, std::ios::binary) << "old content";
  {
    auto staged = StagedFile::stage(target_, "new content", FileMode::owner_only);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(content(target_), "old content");
    EXPECT_EQ(content(staged->temp_path()), "new content");
  }
  // The stage above went out of scope uncommitted and has to take its temporary file with it.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
  auto staged = StagedFile::stage(target_, "newer", FileMode::shared);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(content(target_), "newer");
}

TEST_F(FilesTest, NewFileIsNeverWrittenOverAnExistingOne) {
  const fs::path copy = dir_ / "settings.json.corrupt-1";
  // True means the file was created, false that the name was already taken; the latter is an
  // answer, not an error.
  EXPECT_EQ(write_new_file(copy, "first", FileMode::owner_only), Result<bool>(true));
  EXPECT_TRUE(testing::owner_only(copy));
  EXPECT_EQ(write_new_file(copy, "second", FileMode::owner_only), Result<bool>(false));
  EXPECT_EQ(content(copy), "first");
}

TEST_F(FilesTest, AppendsLandWholeAndCreateMissingFolders) {
  const fs::path log = dir_ / "logs" / "backend.log";
  // The "logs" folder does not exist yet, and without leave to create it the append fails.
  EXPECT_FALSE(append_file(log, "x\n"));
  ASSERT_TRUE(append_file(log, "a\n", MissingFolders::create));
  ASSERT_TRUE(append_file(log, "ユーザー\n", MissingFolders::create));
  EXPECT_EQ(content(log), "a\nユーザー\n");
}

}  // namespace
}  // namespace ov
