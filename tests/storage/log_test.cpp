/*
 * Checks the host log from plain appends to failure reports and concurrent writers. The tests
 * write through host_log or append_to_log and read the file back from backend_log_path, which the
 * fixture points into a temporary folder. Whether the log is currently failing is state that
 * outlives a single test, as is the installed failure receiver, so the failure test begins with a
 * successful write and ends by recovering and removing its receiver.
 */
#include "storage/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"
#include "storage/locations.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", (dir_ / "u").string()); }
  // A missing file gives a visible marker, so it can't be mistaken for an empty log.
  std::string log() { return read_file(backend_log_path()).value_or("<missing>"); }
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// host_log adds its newline even when the text already ends in one, which is why \"a\\n\" leaves a
// blank line.
TEST_F(LogTest, AppendsLinesCreatingFoldersAndRecreatingThemWhenDeleted) {
  host_log("---- Orvik Vask host panel start ----");
  host_log("a\n");
  EXPECT_EQ(log(), "---- Orvik Vask host panel start ----\na\n\n");
  std::filesystem::remove_all(dir_ / "u" / "logs");
  host_log("back");
  EXPECT_EQ(log(), "back\n");
}

// 0xFF and 0xFE each become one U+FFFD, while the cut-off sequence E3 81 becomes a single one. The
// complete character E3 81 82 passes through unchanged.
TEST_F(LogTest, InvalidUtf8InALineIsWrittenReplaced) {
  host_log("HTTP 500: \xFF\xFE ok \xE3\x81");
  host_log("\xE3\x81\x82 stays");
  EXPECT_EQ(log(), "HTTP 500: \xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD\n\xE3\x81\x82 stays\n");
}

TEST_F(LogTest, UnwritableLogIsIgnored) {
  std::filesystem::create_directories(dir_ / "u");
  std::ofstream(dir_ / "u" / "logs") << "a file where the folder should be";
  host_log("lost");  // must not throw or crash
  SUCCEED();
}

TEST_F(LogTest, AnUnwritableLogIsSaidOnceUntilAWriteSucceedsAgain) {
  const auto path = backend_log_path();
  host_log("writable");  // whatever an earlier test left failing has recovered
  std::vector<std::string> said;
  // The receiver holds a reference to a local vector, so it must be uninstalled before this test
  // returns.
  on_log_failure([&](const std::string& text) { said.push_back(text); });
  ::testing::internal::CaptureStderr();
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder where the file should be
  // Only the first of these three failures is reported, and the switch between the two write
  // functions doesn't count as a new one.
  host_log("lost 1");
  append_to_log("lost 2\n");
  host_log("lost 3");
  std::vector<std::string> late;  // a receiver installed while it fails is told at once
  on_log_failure([&](const std::string& text) { late.push_back(text); });
  on_log_failure([&](const std::string& text) { said.push_back(text); });
  // With the folder gone the next write succeeds, which ends the first failure and lets \"lost 4\"
  // be reported afresh.
  std::filesystem::remove(path);
  host_log("back");
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  host_log("lost 4");
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::filesystem::remove(path);
  host_log("back again");
  on_log_failure(nullptr);

  ASSERT_EQ(late.size(), 1u);
  ASSERT_EQ(said.size(), 3u) << err;  // the first failure, its receiver installed again, the second
  EXPECT_EQ(late[0], said[0]);
  const std::string start = "Cannot write the log " + path_text_lossy(path) + ": ";
  EXPECT_TRUE(said[0].starts_with(start) && said[0].ends_with(")")) << said[0];
  EXPECT_EQ(said[1], said[0]);
  EXPECT_EQ(said[2], said[0]);
  // Installing a receiver during a failure repeats the text to that receiver only, so stderr has
  // two entries where said has three.
  EXPECT_EQ(err, said[0] + "\n" + said[0] + "\n");  // two failures, each said once
  EXPECT_EQ(log(), "back again\n");
}

TEST_F(LogTest, LinesFromManyThreadsLandWhole) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter, so a line torn or mixed between threads shows up as a
      // wrong length or a second letter.
      const std::string line(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) host_log(line);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(log());
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.size(), 3000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  // 4 threads times 300 lines gives 1200, so a lost line is noticed as well as a damaged one.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace ov
