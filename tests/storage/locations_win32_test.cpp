#include <windows.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "storage/locations.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class LocationsWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"ORVIK_VASK_USER_DATA", "LOCALAPPDATA", "SYSTEMDRIVE"}) env_.unset(v);
  }
  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

// GetTempPath2W where it exists, else GetTempPathW; both follow TMP.
TEST_F(LocationsWin32, FallsBackInOrder) {
  env_.set("TMP", "C:\\Temp");
  env_.set("HOME", "C:\\home\\a");  // means nothing on Windows
  EXPECT_EQ(user_data_dir(), fs::path(L"C:\\Temp\\orvik-vask"));
  env_.set("LOCALAPPDATA", "C:\\Users\\A\\AppData\\Local");
  EXPECT_EQ(user_data_dir(), fs::path(L"C:\\Users\\A\\AppData\\Local\\OrvikVask"));
  env_.set("ORVIK_VASK_USER_DATA", "D:\\Studio");
  const fs::path u(L"D:\\Studio");
  EXPECT_EQ(user_data_dir(), u);
  EXPECT_EQ(host_prefs_path(), fs::path(L"D:\\Studio\\host.json"));
  EXPECT_EQ(backend_log_path(), fs::path(L"D:\\Studio\\logs\\backend.log"));
  EXPECT_EQ(runtime_dir(), fs::path(L"D:\\Studio\\runtime"));
}

// A value holding an unpaired surrogate is taken as unset.
TEST_F(LocationsWin32, InvalidUnicodeCountsAsUnset) {
  env_.set("TMP", "C:\\Temp");
  env_.set("LOCALAPPDATA", "placeholder");
  env_.set("ORVIK_VASK_USER_DATA", "placeholder");
  ::SetEnvironmentVariableW(L"ORVIK_VASK_USER_DATA", L"C:\\bad\xD800");
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\also\xDC00x");
  EXPECT_EQ(user_data_dir(), fs::path(L"C:\\Temp\\orvik-vask"));
}

// A user name outside ASCII moves only the model cache, to the system drive,
// and says so in the log on every call.
TEST_F(LocationsWin32, ANonAsciiUserDataFolderRelocatesOnlyTheModelCache) {
  const fs::path user = dir_ / fs::path(L"ユーザー");
  env_.set("ORVIK_VASK_USER_DATA", user.string());
  const fs::path moved(L"C:\\OrvikVask\\hf-cache");
  EXPECT_EQ(hf_cache_dir(), moved);
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_EQ(data_dir(), user / "data");
  EXPECT_EQ(host_prefs_path(), user / "host.json");
  env_.set("SYSTEMDRIVE", "E:");
  EXPECT_EQ(hf_cache_dir(), fs::path(L"E:\\OrvikVask\\hf-cache"));
  const std::string line =
      "HF_HOME fallback (non-ASCII user-data path): " + (user / "hf-cache").string() + " → ";
  EXPECT_EQ(read_file(backend_log_path()).value_or(""),
            line + "C:\\OrvikVask\\hf-cache\n" + line + "E:\\OrvikVask\\hf-cache\n");
  EXPECT_FALSE(fs::exists(user / "hf-cache"));
}

}  // namespace
}  // namespace ov
