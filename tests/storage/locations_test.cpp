/*
 * Checks how the storage paths derive from the user data folder, including relative and empty
 * overrides, and when a model cache path must move. Most path functions only compute a name,
 * whereas data_dir and hf_cache_dir also create their folder. The fixture clears the environment
 * first, and the empty override test changes the working directory so that its files land in a
 * temporary folder.
 */
#include "storage/locations.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class LocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any of these inherited from the environment could change the folder that a test expects.
    for (const char* v :
         {"ORVIK_VASK_USER_DATA", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"})
      env_.unset(v);
  }
  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

TEST_F(LocationsTest, UserDataOverrideIsTakenVerbatimForEveryPath) {
  env_.set("ORVIK_VASK_USER_DATA", (dir_ / "Studio").string());
  const fs::path u = dir_ / "Studio";
  EXPECT_EQ(user_data_dir(), u);
  EXPECT_EQ(host_prefs_path(), u / "host.json");
  EXPECT_EQ(settings_path(), u / "settings.json");
  EXPECT_EQ(backend_log_path(), u / "logs" / "backend.log");
  EXPECT_EQ(runtime_dir(), u / "runtime");
  EXPECT_FALSE(fs::exists(u));  // nothing above creates it
  // From here on the order matters: these two calls create their folders, so the check that
  // nothing exists has to come before them.
  EXPECT_EQ(data_dir(), u / "data");
  EXPECT_EQ(hf_cache_dir(), u / "hf-cache");
  EXPECT_TRUE(fs::is_directory(u / "data"));
  EXPECT_TRUE(fs::is_directory(u / "hf-cache"));
  EXPECT_EQ(data_dir(), u / "data");  // again: harmless
}

// The relative value stays relative in the result, so the working directory at the time of use
// decides where it points.
TEST_F(LocationsTest, RelativeOverrideFollowsTheWorkingFolderAtEachCall) {
  env_.set("ORVIK_VASK_USER_DATA", "rel");
  EXPECT_EQ(host_prefs_path(), fs::path("rel") / "host.json");
  env_.set("ORVIK_VASK_USER_DATA", " spaced ");
  EXPECT_EQ(user_data_dir(), fs::path(" spaced "));  // never trimmed
}

// Set but empty counts, and names the working folder: everything lands there.
TEST_F(LocationsTest, EmptyUserDataOverrideIsTheWorkingFolder) {
  env_.set("ORVIK_VASK_USER_DATA", "");
  // The writers below would otherwise leave host.json, settings.json and logs in the directory the
  // tests were started from.
  testing::ScopedWorkingDir here(dir_.path());
  EXPECT_EQ(user_data_dir(), fs::path("."));
  ASSERT_TRUE(save_host_prefs({true, "medium"}));
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  host_log("line");
  EXPECT_EQ(data_dir(), fs::path(".") / "data");
  EXPECT_EQ(hf_cache_dir(), fs::path(".") / "hf-cache");
  EXPECT_TRUE(load_host_prefs().welcome_completed);
  // Reading through dir_ instead of the relative path proves that the files really landed in the
  // working folder.
  EXPECT_EQ(read_file(dir_ / "settings.json").value_or(""), "{\n  \"locale\": \"ja\"\n}\n");
  EXPECT_EQ(read_file(dir_ / "logs" / "backend.log").value_or(""), "line\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  EXPECT_TRUE(fs::is_directory(dir_ / "hf-cache"));
}

// An empty result means the cache stays where it is. The drive falls back to C: when none is
// given, so \"José\" with E: yields E:\\OrvikVask\\hf-cache. The replacement character also counts
// as non-ASCII.
TEST(ModelCacheRelocation, MovesOnlyNonAsciiPathsToTheSystemDrive) {
  struct Case {
    std::string candidate;
    std::optional<std::string> drive;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"C:\\Users\\A\\AppData\\Local\\OrvikVask\\hf-cache", std::nullopt, std::nullopt},
      {"C:\\Users\\太郎\\AppData\\Local\\OrvikVask\\hf-cache", std::nullopt,
       "C:\\OrvikVask\\hf-cache"},
      {"C:\\Users\\José\\AppData\\Local\\OrvikVask\\hf-cache", "E:", "E:\\OrvikVask\\hf-cache"},
      {"C:\\Users\\\xEF\xBF\xBD\\hf-cache", std::nullopt, "C:\\OrvikVask\\hf-cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_cache_relocation(c.candidate, c.drive), c.expected);
}

}  // namespace
}  // namespace ov
