#include "platform/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kName = "app.orvik.vask.instance-test";

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("XDG_RUNTIME_DIR"); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(InstanceTest, TheFirstHoldsTheLockAndALaterLaunchIsAnswered) {
  auto first = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  auto second = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "a held lock was taken twice";

  // Held but not listening yet (a first instance still starting): no answer.
  EXPECT_FALSE(ask_running_instance_to_show(kName, dir_.path()));

  std::atomic<int> shown{0};
  ASSERT_TRUE((*first)->listen([&] { ++shown; }));
  for (int i = 0; i < 2; ++i) {
    auto asked = ask_running_instance_to_show(kName, dir_.path());
    ASSERT_TRUE(asked) << asked.error();
  }
  EXPECT_EQ(shown.load(), 2);
}

TEST_F(InstanceTest, ReleasingTheLockLetsTheNextLaunchTakeItAndItsChannel) {
  std::atomic<int> shown{0};
  {
    auto first = InstanceLock::try_acquire(kName, dir_.path());
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE((*first)->listen([] {}));
  }
  EXPECT_FALSE(ask_running_instance_to_show(kName, dir_.path())) << "a gone instance answered";
  auto next = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(next && *next);
  // A socket file left by the previous holder does not stand in the way.
  auto listening = (*next)->listen([&] { ++shown; });
  ASSERT_TRUE(listening) << listening.error();
  auto asked = ask_running_instance_to_show(kName, dir_.path());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(InstanceTest, AQuitRequestRunsTheQuitHandlerAndIsRefusedWithoutOne) {
  auto first = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(ask_running_instance_to_quit(kName, dir_.path(), 0ms)) << "nobody listens yet";

  std::atomic<int> shown{0}, quit{0};
  ASSERT_TRUE((*first)->listen([&] { ++shown; }, [&] { ++quit; }));
  // The holder is this process, which goes on: no wait sees it end.
  auto asked = ask_running_instance_to_quit(kName, dir_.path(), 0ms);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_FALSE(*asked);
  ASSERT_TRUE(ask_running_instance_to_show(kName, dir_.path()));
  EXPECT_EQ(quit.load(), 1);
  EXPECT_EQ(shown.load(), 1);

  // A holder that takes show requests only does not take a quit for one.
  first->reset();
  auto older = InstanceLock::try_acquire(kName, dir_.path());
  ASSERT_TRUE(older && *older);
  ASSERT_TRUE((*older)->listen([&] { ++shown; }));
  EXPECT_FALSE(ask_running_instance_to_quit(kName, dir_.path(), 0ms));
  EXPECT_EQ(shown.load(), 1);
}

// The panel's saved language first; without one, the system's.
TEST(OtherUserNotice, SpeaksThePanelsLanguageElseTheSystems) {
  const auto en = other_user_notice(std::nullopt, false);
  const auto ja = other_user_notice(std::nullopt, true);
  EXPECT_TRUE(en.starts_with("Orvik Vask cannot start: ")) << en;
  EXPECT_TRUE(ja.starts_with("Orvik Vask を起動できません。")) << ja;
  EXPECT_EQ(other_user_notice("ja", false), ja);
  EXPECT_EQ(other_user_notice("en", true), en);
}

}  // namespace
}  // namespace ov
