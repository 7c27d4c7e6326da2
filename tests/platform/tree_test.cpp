/*
 * Checks how paths are rewritten to the literal form, how a blocked operation is retried, and how
 * folders are removed and renamed. The path and retry tests touch no disk: the retry ones pass in
 * lambdas that count their calls and return made-up outcomes. The removal and rename tests build
 * real folders in a temporary directory and look at what is left there.
 */
#include "platform/tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(ExtendedLengthPath, AbsolutePathsTakeTheLiteralFormAndOthersStayAsTheyAre) {
  struct Case {
    std::wstring_view in, out;
  };
  // Each ".." takes away the part before it but stops at the root, which is the drive or the
  // server and share together: "C:\a\.\b\..\c" becomes "C:\a\c", and "\\server\share\..\..\y"
  // keeps both server and share. This has to happen before the prefix goes on, because Windows
  // does not resolve dots or forward slashes in a literal path.
  const Case cases[] = {
      {L"C:\\Users\\a\\runtime", L"\\\\?\\C:\\Users\\a\\runtime"},
      {L"c:/Users/a//runtime/", L"\\\\?\\c:\\Users\\a\\runtime"},
      {L"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\data\\runtime", L"\\\\?\\UNC\\server\\share\\data\\runtime"},
      {L"//server/share/x/../y", L"\\\\?\\UNC\\server\\share\\y"},
      {L"\\\\server\\share\\..\\..\\y", L"\\\\?\\UNC\\server\\share\\y"},
      // Already literal, a device, too short to be a share, or relative: unchanged.
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"\\\\server", L"\\\\server"},
      {L"runtime\\x", L"runtime\\x"},
      {L"C:runtime", L"C:runtime"},
      {L"\\runtime", L"\\runtime"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_length_path(c.in), c.out) << fs::path(c.in).string();
  }
}

TreeOutcome in_use() {
  return std::unexpected(TreeFailure{"held", true});
}

// The retry decision: what passes or cannot pass ends at once; what is in use
// is tried again until it passes, the time is up, or a stop comes.
TEST(RetryWhileInUse, TriesAgainOnlyWhatMayPass) {
  Cancellation never;
  int tries = 0;
  // Calls one and two report "held"; the third returns a default-built outcome, which counts as
  // success and ends the loop.
  EXPECT_TRUE(retry_while_in_use([&] { return ++tries < 3 ? in_use() : TreeOutcome{}; }, never));
  EXPECT_EQ(tries, 3);

  tries = 0;
  const auto refused = retry_while_in_use(
      [&] {
        ++tries;
        return TreeOutcome(std::unexpected(TreeFailure{"refused", false}));
      },
      never, 1h);
  // With an hour's budget, a retry of this failure would show up as a very long test as well as a
  // wrong count.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "refused");
  EXPECT_EQ(tries, 1);

  tries = 0;
  const auto spent = retry_while_in_use(
      [&] {
        ++tries;
        return in_use();
      },
      never, 250ms);
  ASSERT_FALSE(spent);
  EXPECT_TRUE(spent.error().in_use);
  // The exact count depends on timing, so only a second try is required.
  EXPECT_GT(tries, 1);
}

// A stop while the holder keeps its file: the wait ends at once, not when an
// hour's budget is spent.
TEST(RetryWhileInUse, AStopEndsTheWaitAtOnce) {
  Cancellation stop;
  std::atomic<int> tries{0};
  // Waiting for the second try makes sure the stop arrives once retrying is under way, not before
  // the first call.
  std::thread stopper([&] {
    while (tries.load() < 2) std::this_thread::yield();
    stop.cancel();
  });
  const auto outcome = retry_while_in_use(
      [&] {
        ++tries;
        return in_use();
      },
      stop, 1h);
  // Joined before the assertion, which may return early: destroying a thread that is still
  // joinable ends the program.
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().in_use);
  EXPECT_TRUE(stop.cancelled());
}

TEST(RemoveTree, RemovesReadOnlyEntriesAndNeverFollowsALink) {
  testing::TempDir dir;
  const fs::path tree = dir / "runtime.old-1";
  fs::create_directories(tree / "python" / "Lib" / "site-packages");
  ASSERT_TRUE(write_file(tree / "python" / "Lib" / "site-packages" / "mod.py", "x"));
  ASSERT_TRUE(write_file(tree / "VERSION.txt", "1"));
  fs::permissions(tree / "VERSION.txt", fs::perms::owner_read);
  ASSERT_TRUE(write_file(dir / "outside.txt", "kept"));
  // Creating a link can be refused, as on Windows without the privilege; the test then runs
  // without the link check.
  std::error_code ec;
  fs::create_symlink(dir / "outside.txt", tree / "link-to-outside", ec);
  const bool linked = !ec;

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  if (linked) {
    EXPECT_EQ(read_file(dir / "outside.txt").value_or(""), "kept");
  }
  // Nothing there is nothing to do.
  EXPECT_TRUE(remove_tree(tree));
}

TEST(RenameFolder, MovesAFolderToAFreeNameOnly) {
  testing::TempDir dir;
  fs::create_directories(dir / "runtime" / "python");
  fs::create_directories(dir / "taken");
  // The target is an empty folder, which a plain POSIX rename would silently replace, so the
  // refusal has to come from rename_folder.
  EXPECT_FALSE(rename_folder(dir / "runtime", dir / "taken"));
  EXPECT_TRUE(fs::exists(dir / "runtime" / "python"));
  ASSERT_TRUE(rename_folder(dir / "runtime", dir / "runtime.old-1"));
  EXPECT_TRUE(fs::exists(dir / "runtime.old-1" / "python"));
  EXPECT_FALSE(fs::exists(dir / "runtime"));
}

}  // namespace
}  // namespace ov
