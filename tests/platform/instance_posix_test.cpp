#include <gtest/gtest.h>

#include <filesystem>

#include "platform/instance.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

constexpr std::string_view kName = "app.orvik.vask.instance-test";

class InstancePosixTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(InstancePosixTest, TheRuntimeFolderIsUsedOnlyWhenItIsAnAbsolutePath) {
  testing::TempDir runtime;
  env_.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto held = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(std::filesystem::exists(runtime / (std::string(kName) + ".lock")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(kName) + ".lock")));

  env_.set("XDG_RUNTIME_DIR", "relative/run");
  auto other = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(other && *other) << "the fallback folder's lock is another lock";
  EXPECT_TRUE(std::filesystem::exists(dir_ / (std::string(kName) + ".lock")));
}

}  // namespace
}  // namespace ov
