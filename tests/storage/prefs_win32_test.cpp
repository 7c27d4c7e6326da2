/*
 * Checks on Windows which error texts the preference writers return and who may access the files
 * they create. Failures come from plain obstacles in the fixture's temporary user-data folder: a
 * file where a folder belongs, then folders where the files belong.
 */
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "storage/locations.h"
#include "storage/prefs.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using ::testing::StartsWith;

// Success becomes a text that none of the expected prefixes match, so error() is read only after a
// failure.
std::string error_of(const Status& status) {
  return status ? "<success>" : status.error();
}

class PrefsWin32 : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", user_.string()); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  fs::path user_ = dir_ / "data" / "OrvikVask";
};

TEST_F(PrefsWin32, WritersReportFolderAndFileErrorsInTheirTexts) {
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  const std::string create_error = "create " + user_.string() + ": ";
  EXPECT_THAT(error_of(save_host_prefs({})), StartsWith(create_error));
  EXPECT_THAT(error_of(merge_settings({{"locale", "en"}})), StartsWith(create_error));

  // The blocking file must go first, as no folder can be created beneath it. Now the folder step
  // succeeds and the write itself fails.
  fs::remove(dir_ / "data");
  fs::create_directories(user_ / "host.json");
  fs::create_directories(user_ / "settings.json");
  EXPECT_THAT(error_of(save_host_prefs({})), StartsWith("write host.json: "));
  EXPECT_THAT(error_of(merge_settings({{"locale", "en"}})), StartsWith("write settings.json: "));
}

// The token file is the user's alone, through its DACL; host.json is not.
TEST_F(PrefsWin32, SettingsAreOwnerOnlyAndHostPrefsAreNot) {
  ASSERT_TRUE(merge_settings({{"hf_token", "hf_secret"}}));
  ASSERT_TRUE(save_host_prefs({true, "medium"}));
  EXPECT_TRUE(testing::owner_only(settings_path()));
  EXPECT_TRUE(testing::shared_access(host_prefs_path()));
  // A second merge writes over an existing file, and the restriction has to survive that.
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  EXPECT_TRUE(testing::owner_only(settings_path()));
}

}  // namespace
}  // namespace ov
