/*
 * Pipes both streams of the test child into the pumps and checks that the log receives everything.
 * The log is polled after the child's exit, because the pumps may still be writing then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "storage/locations.h"
#include "storage/pumps.h"
#include "support/child.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace ov {
namespace {

// Both pipes of a real child reach the log through the pumps, whole and once.
TEST(PumpWin32, BothStreamsOfAChildLandInTheLog) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("ORVIK_VASK_USER_DATA", (dir / "u").string());
  auto o = testing::child({"emit", "100000"});
  o.stdin_mode = InputMode::closed;
  o.stdout_mode = OutputMode::pipe;
  o.stderr_mode = OutputMode::pipe;
  auto child = start_process(o);
  ASSERT_TRUE(child) << child.error();
  start_output_pumps(*child);
  EXPECT_EQ(child->wait(), Result<int>(0));
  std::string log;
  // The extra 9 bytes are "done\n" (5) and "err\n" (4).
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end && log.size() < 100000 + 9;
       std::this_thread::sleep_for(10ms)) {
    log = read_file(backend_log_path()).value_or("");
  }
  ASSERT_EQ(log.size(), 100000u + 9u);
  // The stderr text may land between any two stdout chunks, so it is cut out before the rest is
  // compared in order.
  const size_t err = log.find("err\n");
  ASSERT_NE(err, std::string::npos);
  log.erase(err, 4);
  EXPECT_EQ(log, std::string(100000, 'a') + "done\n");
}

}  // namespace
}  // namespace ov
