#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine_env.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

std::vector<int> pids_in(const std::filesystem::path& file, size_t count) {
  std::vector<int> found;
  for (int i = 0; i < 500 && found.size() < count; ++i) {
    std::this_thread::sleep_for(20ms);
    found.clear();
    std::ifstream in(file);
    for (int p; in >> p;) found.push_back(p);
  }
  return found;
}

// The host is ended without any chance to clean up (TerminateProcess, as a
// task manager does): the job it held closes, and within 2 s nothing of the
// server's tree is left. SIGKILL from Linux is the harness scenarios' part.
TEST(Containment, KillingTheHostEndsTheWholeServerTree) {
  testing::TempDir dir;
  LaunchOptions o;
  o.program = OV_CONTAIN_HELPER;
  o.args = {testing::kTestChild.string(), (dir / "tree").string(), (dir / "server").string()};
  auto host = start_process(o);
  ASSERT_TRUE(host) << host.error();
  auto tree = pids_in(dir / "tree", 2);
  const auto server = pids_in(dir / "server", 1);
  ASSERT_EQ(tree.size(), 2u);
  ASSERT_EQ(server.size(), 1u);
  tree.push_back(server[0]);
  for (int p : tree) ASSERT_TRUE(process_running(p)) << p;

  ASSERT_TRUE(host->kill());
  EXPECT_EQ(*host->wait(), 1);
  const auto end = std::chrono::steady_clock::now() + 2s;
  for (int p : tree) {
    while (process_running(p) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_running(p)) << p;
  }
}

}  // namespace
}  // namespace ov
