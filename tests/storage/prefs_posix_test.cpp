/*
 * Checks the error texts of both preference writers when the file system gets in the way, first at
 * the folder and then at the file itself.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "storage/prefs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

std::string error_of(const Status& status) {
  return status ? "<success>" : status.error();
}

TEST(PrefsErrors, WritersReportFolderAndFileErrorsInTheirTexts) {
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  const fs::path user_ = dir_ / "data" / "OrvikVask";
  env_.set("ORVIK_VASK_USER_DATA", user_.string());
  // A plain file stands where a parent folder is needed, so creating the folder fails before
  // either file name matters.
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  const std::string create_error = "create " + user_.string() + ": Not a directory (os error 20)";
  EXPECT_EQ(error_of(save_host_prefs({})), create_error);
  EXPECT_EQ(error_of(merge_settings({{"locale", "en"}})), create_error);

  fs::remove(dir_ / "data");
  // Now the folder exists but directories occupy both file names, so the error names the file
  // instead of the folder.
  fs::create_directories(user_ / "host.json");
  fs::create_directories(user_ / "settings.json");
  EXPECT_EQ(error_of(save_host_prefs({})), "write host.json: Is a directory (os error 21)");
  EXPECT_EQ(error_of(merge_settings({{"locale", "en"}})),
            "write settings.json: Is a directory (os error 21)");
}

}  // namespace
}  // namespace ov
