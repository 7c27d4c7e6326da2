#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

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

// After `su` without a login XDG_RUNTIME_DIR names another user's folder; a
// folder anyone may write into is no better. The lock is then taken in the
// fallback folder, and a second launch finds it held there.
TEST_F(InstancePosixTest, AForeignOrOpenRuntimeFolderIsPassedOverForTheFallback) {
  struct Case {
    const char* what;
    unsigned mode;
    bool other_owner;
  };
  const std::vector<Case> cases = {
      {"open to everyone", 0777, false},
      {"open to the group", 0770, false},
      {"another user's", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && ::geteuid() != 0) {
      GTEST_SKIP() << "a folder of another user needs root to make";
    }
    testing::TempDir runtime, fallback;
    ::chmod(runtime.path().c_str(), c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
    }
    env_.set("XDG_RUNTIME_DIR", runtime.path().string());
    auto held = InstanceLock::try_acquire(kName, fallback.path());
    ASSERT_TRUE(held && *held) << (held ? "" : held.error());
    EXPECT_TRUE(std::filesystem::exists(fallback / (std::string(kName) + ".lock")));
    EXPECT_FALSE(std::filesystem::exists(runtime / (std::string(kName) + ".lock")));
    ASSERT_TRUE((*held)->listen([] {}));
    auto second = InstanceLock::try_acquire(kName, fallback.path());
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "held by the first";
    EXPECT_TRUE(ask_running_instance_to_show(kName, fallback.path()));
  }
}

TEST_F(InstancePosixTest, ALockThatCannotBeHadInTheRuntimeFolderIsTakenInTheFallback) {
  testing::TempDir runtime;
  // Something in the way of the lock file: the open fails there.
  std::filesystem::create_directory(runtime / (std::string(kName) + ".lock"));
  env_.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto held = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(held && *held) << (held ? "" : held.error());
  EXPECT_TRUE(std::filesystem::exists(dir_ / (std::string(kName) + ".lock")));
}

// The host releases its lock as it ends, after its server has stopped: that is
// what the one who asked it to quit waits for.
TEST_F(InstancePosixTest, AQuitWaitsUntilTheHolderReleasesTheLock) {
  env_.unset("XDG_RUNTIME_DIR");
  auto held = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(held && *held);
  std::promise<void> quit;
  ASSERT_TRUE((*held)->listen([] {}, [&] { quit.set_value(); }));
  std::thread host([&] {
    quit.get_future().wait();
    held->reset();
  });
  auto asked = ask_running_instance_to_quit(kName, dir_.path(), std::chrono::minutes(1));
  host.join();
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_TRUE(*asked);
}

}  // namespace
}  // namespace ov
