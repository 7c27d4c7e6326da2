/*
 * Drives the output pumps with real sh children and checks what reaches the backend log. Each test
 * starts a script through start_pumped and then polls the log file, since a chunk may land after
 * the child has written it or even exited. Where timing matters, the two sides take turns: the
 * test waits for a printed marker, then creates a file that the script is polling for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "storage/locations.h"
#include "storage/pumps.h"
#include "storage/token_mask.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace ov {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

// ---- real child processes ----

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORVIK_VASK_USER_DATA", (dir_ / "u").string()); }

  std::string log() { return read_file(backend_log_path()).value_or(""); }

  // Waits, within a generous bound, until the log satisfies `done`.
  bool wait_for_log(const std::function<bool(const std::string&)>& done) {
    // The sleep is the loop's step, so the log is checked once before any waiting.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (done(log())) return true;
    }
    return false;
  }
  bool wait_for_text(const std::string& text) {
    return wait_for_log([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // Starts `sh -c script` with both streams piped into the pumps; $1 is the test folder.
  ChildProcess start_pumped(const std::string& script) {
    LaunchOptions o;
    o.program = "sh";
    // With -c, the first argument after the script becomes $0; the extra "sh" fills that place and
    // makes the folder $1.
    o.args = {"-c", script, "sh", dir_.path().string()};
    o.stdin_mode = InputMode::closed;
    o.stdout_mode = OutputMode::pipe;
    o.stderr_mode = OutputMode::pipe;
    auto child = start_process(o);
    EXPECT_TRUE(child) << child.error();
    start_output_pumps(*child);
    return std::move(*child);
  }
  void go(const std::string& name) { std::ofstream(dir_ / name) << ""; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(PumpTest, PartialLineWaitsForALineEndEightKibibytesOrTheEndOfTheStream) {
  // The marks go to stderr, so they can reach the log while stdout is still held back. The 8191 x
  // are one byte short of 8 KiB; `y` makes it 8192 and forces a flush without a line end.
  auto child = start_pumped(R"sh(
    wait_for() { while [ ! -e "$1/$2" ]; do sleep 0.01; done; }
    printf 'start\n'; sleep 0.05; printf 'held'; sleep 0.05; printf 'mark1\n' >&2
    wait_for "$1" go1; printf ' line\n'
    printf '%s' "$(head -c 8191 /dev/zero | tr '\0' x)"; sleep 0.05; printf 'mark2\n' >&2
    wait_for "$1" go2; printf 'y'
    wait_for "$1" go3; printf 'tail'
  )sh");
  ASSERT_TRUE(wait_for_text("mark1\n"));
  // The mark proves only that the child has written. The pause gives the stdout pump time to flush
  // too early, which polling couldn't show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log().find("held"), std::string::npos) << log();

  go("go1");
  ASSERT_TRUE(wait_for_text("held line\n"));
  ASSERT_TRUE(wait_for_text("mark2\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log().find("xxx"), std::string::npos);

  go("go2");
  ASSERT_TRUE(wait_for_text(std::string(8191, 'x') + "y"));
  go("go3");
  EXPECT_EQ(child.wait(), Result<int>(0));
  ASSERT_TRUE(wait_for_log([](const std::string& l) { return l.ends_with("tail"); }));
  EXPECT_EQ(log(), "start\nmark1\nheld line\nmark2\n" + std::string(8191, 'x') + "ytail");
}

TEST_F(PumpTest, InvalidUtf8IsReplacedAndCutCharactersSurvive) {
  // In the first line, the two bytes of an unfinished character give a single U+FFFD. The second
  // write has 8191 + 2 bytes and passes the flush size inside a character, whose last byte comes
  // later.
  auto child = start_pumped(R"sh(
    printf '\377 ok \343\201\n'
    printf '%s\343\201' "$(head -c 8191 /dev/zero | tr '\0' a)"; sleep 0.1; printf '\202\n'
  )sh");
  EXPECT_EQ(child.wait(), Result<int>(0));
  const std::string expected = kR + " ok " + kR + "\n" + std::string(8191, 'a') + "\xE3\x81\x82\n";
  ASSERT_TRUE(wait_for_log([&](const std::string& l) { return l.size() >= expected.size(); }));
  EXPECT_EQ(log(), expected);
}

TEST_F(PumpTest, ATokenPrintedAcrossTwoReadsIsMasked) {
  remember_hub_token("hf_PumpSplitToken0123456789");
  // A line too long to wait for: the first read is flushed before the token ends.
  auto child = start_pumped(R"sh(
    printf '%s token=hf_PumpSpl' "$(head -c 8190 /dev/zero | tr '\0' x)"; sleep 0.1
    printf 'itToken0123456789 ok\n'; sleep 0.1
    printf 'token=hf_PumpSplitTok'; sleep 0.1; printf 'en0123456789\n'
  )sh");
  EXPECT_EQ(child.wait(), Result<int>(0));
  // The first write is 8190 + 17 = 8207 bytes, past the flush size with the token unfinished, so
  // its beginning must be held back. The second token is on a short line, which waits for its line
  // end anyway.
  const std::string expected = std::string(8190, 'x') + " token=hf_… ok\ntoken=hf_…\n";
  ASSERT_TRUE(wait_for_log([&](const std::string& l) { return l.size() >= expected.size(); }));
  EXPECT_EQ(log(), expected);
}

// The log stays open while a pump runs; a file removed or moved away meanwhile
// is created again, owner-only, for the next output.
TEST_F(PumpTest, ALogRemovedOrMovedWhileThePumpRunsIsCreatedAgain) {
  auto child = start_pumped(R"sh(
    wait_for() { while [ ! -e "$1/$2" ]; do sleep 0.01; done; }
    printf 'one\n'; wait_for "$1" go1; printf 'two\n'; wait_for "$1" go2; printf 'three\n'
  )sh");
  const auto path = backend_log_path();
  ASSERT_TRUE(wait_for_text("one\n"));
  // An open descriptor follows a renamed file, so a pump that didn't notice the move would write
  // `two` into moved.log.
  std::filesystem::rename(path, dir_ / "moved.log");
  go("go1");
  ASSERT_TRUE(wait_for_text("two\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This time the folder goes as well, so it too must be created again. The line `two` is lost
  // with it, and the new log holds `three` alone.
  std::filesystem::remove_all(path.parent_path());
  go("go2");
  EXPECT_EQ(child.wait(), Result<int>(0));
  ASSERT_TRUE(wait_for_text("three\n"));
  EXPECT_EQ(log(), "three\n");
  EXPECT_EQ(read_file(dir_ / "moved.log").value_or(""), "one\n");
}

TEST_F(PumpTest, TwoStreamsLandAsWholeChunksInEachStreamsOrder) {
  // Each stream stays below one 64 KiB read and writes whole lines, so every
  // chunk is whole lines: a line cut by the other stream means a torn append.
  auto child = start_pumped(R"sh(
    i=0; while [ $i -lt 2000 ]; do printf 'out %04d\n' $i; i=$((i+1)); done &
    j=0; while [ $j -lt 2000 ]; do printf 'err %04d\n' $j >&2; j=$((j+1)); done
    wait
  )sh");
  EXPECT_EQ(child.wait(), Result<int>(0));
  // Each line has 9 bytes with its line end, so a stream brings 18000 bytes and both together
  // 36000.
  ASSERT_TRUE(wait_for_log([](const std::string& l) { return l.size() >= 2 * 2000 * 9; }));
  std::istringstream in(log());
  // One counter per stream: the streams may interleave freely, but each must count up without a
  // gap. A torn line that doesn't start with "out " is compared as an err line and fails there.
  int next_out = 0, next_err = 0;
  for (std::string line; std::getline(in, line);) {
    char expected[16];
    if (line.starts_with("out ")) {
      std::snprintf(expected, sizeof expected, "out %04d", next_out++);
    } else {
      std::snprintf(expected, sizeof expected, "err %04d", next_err++);
    }
    ASSERT_EQ(line, expected);
  }
  EXPECT_EQ(next_out, 2000);
  EXPECT_EQ(next_err, 2000);
}

}  // namespace
}  // namespace ov
