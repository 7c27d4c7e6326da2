#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/locations.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

class LocationsPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"ORVIK_VASK_USER_DATA", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"})
      env_.unset(v);
  }
  testing::ScopedEnv env_;
};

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

TEST_F(LocationsPosix, InvalidUnicodeCountsAsUnset) {
  env_.set("HOME", "/home/a");
  env_.set("ORVIK_VASK_USER_DATA", "/bad\xFF");
  env_.set("LOCALAPPDATA", "/also\xC3");
  EXPECT_EQ(user_data_dir(), fs::path("/home/a/.local/share/OrvikVask"));
}

}  // namespace
}  // namespace ov
