// Run in a Wine prefix whose user name is Japanese (see CMakeLists.txt): every
// file of the host lands under the user's own profile, through UTF-16 paths,
// and only the model cache moves to the system drive.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/system.h"
#include "storage/locations.h"
#include "storage/log.h"
#include "storage/prefs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

TEST(JapaneseProfile, DataLocationsHostJsonSettingsAndTheModelCache) {
  const auto user = env_var("OV_EXPECT_PROFILE");
  ASSERT_TRUE(user) << "run by the wine.japanese_profile test";
  testing::ScopedEnv env;
  for (const char* v : {"ORVIK_VASK_USER_DATA", "SYSTEMDRIVE"}) env.unset(v);
  const auto local = env_var("LOCALAPPDATA");
  ASSERT_TRUE(local);
  ASSERT_NE(local->find(*user), std::string::npos) << *local;

  const fs::path u = user_data_dir();
  EXPECT_EQ(u, path_from_utf8(*local) / "OrvikVask");
  std::error_code ec;
  fs::remove_all(u, ec);
  ASSERT_TRUE(save_host_prefs({true, "medium"}));
  ASSERT_TRUE(merge_settings({{"locale", "ja"}}));
  host_log("ログ — " + *user);
  EXPECT_EQ(read_file(u / "host.json").value_or(""),
            "{\n  \"welcomeCompleted\": true,\n  \"modelId\": \"medium\"\n}");
  EXPECT_EQ(load_saved_setup().locale, "ja");
  EXPECT_EQ(read_file(u / "logs" / "backend.log").value_or(""), "ログ — " + *user + "\n");
  EXPECT_EQ(data_dir(), u / "data");
  EXPECT_TRUE(fs::is_directory(u / "data"));

  const fs::path cache = hf_cache_dir();
  EXPECT_EQ(cache, fs::path(L"C:\\OrvikVask\\hf-cache"));
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_FALSE(fs::exists(u / "hf-cache"));
  const std::string log = read_file(backend_log_path()).value_or("");
  EXPECT_NE(log.find("HF_HOME fallback (non-ASCII user-data path): " +
                     path_text_lossy(u / "hf-cache") + " → C:\\OrvikVask\\hf-cache\n"),
            std::string::npos)
      << log;
  fs::remove_all(u, ec);
}

}  // namespace
}  // namespace ov
