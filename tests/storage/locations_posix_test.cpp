/*
 * Checks which folder the POSIX environment selects for user data, and what preparing that folder
 * does to its mode and ownership. The fixture clears the variables that take part, so a test sees
 * only those it sets itself. The lookup tests compare paths alone, while the preparation tests
 * work on real folders under a temporary directory. Preparing must come before the mode checks,
 * because it is what creates or narrows the folder. The shared temporary location has the
 * strictest rule: a link, a plain file or another user's folder under the expected name is
 * refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "storage/locations.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class LocationsPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the developer's shell, such as HOME, would otherwise win over the
    // fallback under test.
    for (const char* v :
         {"ORVIK_VASK_USER_DATA", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"})
      env_.unset(v);
  }
  testing::ScopedEnv env_;
};

// Variables are added from weakest to strongest without unsetting the earlier ones, so each new
// result also proves that the newcomer outranks what was already set.
TEST_F(LocationsPosix, FallsBackInOrder) {
  env_.set("TMPDIR", "/tmpx");
  EXPECT_EQ(user_data_dir(), fs::path("/tmpx/orvik-vask-" + std::to_string(::geteuid())));
  env_.set("HOME", "/home/a");
  EXPECT_EQ(user_data_dir(), fs::path("/home/a/.local/share/OrvikVask"));
  env_.set("XDG_DATA_HOME", "relative/data");  // not absolute: skipped
  EXPECT_EQ(user_data_dir(), fs::path("/home/a/.local/share/OrvikVask"));
  env_.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(user_data_dir(), fs::path("/xdg/OrvikVask"));
  env_.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(user_data_dir(), fs::path("/local/OrvikVask"));
  env_.set("ORVIK_VASK_USER_DATA", "/over");
  EXPECT_EQ(user_data_dir(), fs::path("/over"));
}

// 0xFF never occurs in UTF-8 and a final 0xC3 lacks its second byte, so both stronger variables
// are passed over and HOME decides.
TEST_F(LocationsPosix, InvalidUnicodeCountsAsUnset) {
  env_.set("HOME", "/home/a");
  env_.set("ORVIK_VASK_USER_DATA", "/bad\xFF");
  env_.set("LOCALAPPDATA", "/also\xC3");
  EXPECT_EQ(user_data_dir(), fs::path("/home/a/.local/share/OrvikVask"));
}

// lstat judges a link itself and not its target. The failure value 010000 lies outside the 07777
// mask, so a missing path can't match an expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 010000;
}

// What the start finds and leaves: the data folder as the environment names it.
TEST_F(LocationsPosix, TheDataFolderIsMadePrivateAndAnEarlierOpenOneNarrowed) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    const char* var;
    fs::path value, folder;
    // Empty means the folder doesn't exist before the call, so preparation has to create it.
    std::optional<unsigned> existing_mode;  // made beforehand with this mode
    unsigned mode_after;
  };
  const fs::path home = dir / "home", over = dir / "chosen";
  const fs::path default_dir = home / ".local/share/OrvikVask";
  const std::vector<Case> cases = {
      {"new default folder", "HOME", home, default_dir, std::nullopt, 0700},
      {"default folder of an earlier version", "HOME", home, default_dir, 0755, 0700},
      {"new folder named by the user", "ORVIK_VASK_USER_DATA", over, over, std::nullopt, 0700},
      // The user's own choice of folder keeps the modes the user gave it.
      {"folder named by the user", "ORVIK_VASK_USER_DATA", over, over, 0750, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases reuse the same two paths, so a folder left by the previous case would hide whether
    // this one was created.
    fs::remove_all(home);
    fs::remove_all(over);
    if (c.existing_mode) {
      fs::create_directories(c.folder);
      ::chmod(c.folder.c_str(), *c.existing_mode);
    }
    env_.set(c.var, c.value.string());
    ASSERT_TRUE(prepare_user_data_dir());
    EXPECT_EQ(user_data_dir(), c.folder);
    EXPECT_EQ(mode_of(c.folder), c.mode_after);
    // ORVIK_VASK_USER_DATA outranks HOME, so a value left set could decide a later case.
    env_.unset(c.var);
  }
}

// One path is put through several states in turn: absent, too open, a link, a file, and a folder
// owned by someone else. It is removed between states so that each refusal has a single cause.
TEST_F(LocationsPosix, TheTemporaryFallbackIsRefusedUnlessItIsTheUsersOwnFolder) {
  testing::TempDir tmp;
  env_.set("TMPDIR", tmp.path().string());
  const fs::path mine = tmp / ("orvik-vask-" + std::to_string(::geteuid()));
  const std::string refused = "data folder " + mine.string() +
                              " belongs to another user — set HOME or ORVIK_VASK_USER_DATA to a "
                              "folder of your own";
  // Makes sure the fallback is really the path that the following steps tamper with.
  ASSERT_EQ(user_data_dir(), mine);

  ASSERT_TRUE(prepare_user_data_dir());
  EXPECT_EQ(mode_of(mine), 0700u);
  ::chmod(mine.c_str(), 0777);
  // A second call on our own folder narrows 0777 back to 0700, so preparing isn't limited to new
  // folders.
  ASSERT_TRUE(prepare_user_data_dir());
  EXPECT_EQ(mode_of(mine), 0700u);

  // A link planted under the name, even to a folder of ours, is not the folder.
  fs::remove(mine);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", mine);
  auto linked = prepare_user_data_dir();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), refused);
  fs::remove(mine);

  std::ofstream(mine) << "a file";
  auto file = prepare_user_data_dir();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), refused);
  fs::remove(mine);

  // The checks above have already run at this point; without root only the foreign owner case is
  // left out.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::create_directory(mine);
  // Ownership alone must cause the refusal here, as the path is a real directory.
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  ::chmod(mine.c_str(), 0777);
  auto foreign = prepare_user_data_dir();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), refused);
  EXPECT_EQ(mode_of(mine), 0777u);  // not ours to change
}

// User id 0 still gets its suffix; only an absent id drops it, so zero must not be treated as
// missing.
TEST(TempUserDataName, CarriesTheUserIdWhereThereIsOne) {
  EXPECT_EQ(temp_user_data_name(1000), "orvik-vask-1000");
  EXPECT_EQ(temp_user_data_name(0), "orvik-vask-0");
  EXPECT_EQ(temp_user_data_name(std::nullopt), "orvik-vask");
}

}  // namespace
}  // namespace ov
