#include <gtest/gtest.h>

#include "engine/probes.h"
#include "engine_env.h"
#include "support/forked.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

// A test binary that dies without its clean-up must not leave the fixture
// holding the port for the tests after it.
TEST(ProbesPosix, TheFixtureServerEndsWhenTheProcessThatStartedItDies) {
  const int code = testing::run_forked([] {
    LaunchOptions o;
    o.program = testing::python();
    o.args = {testing::kFixture.string()};
    o.stdout_mode = OutputMode::discard;
    auto child = start_process(o);
    if (!child || !testing::eventually(probe_port)) return 1;
    return 0;  // the fixture's record is never closed or killed
  });
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(testing::eventually([] { return !probe_port(); }, 3s));
}

}  // namespace
}  // namespace ov
