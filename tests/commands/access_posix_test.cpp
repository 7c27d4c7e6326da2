/*
 * Replaces xdg-open with a shell script and checks what open_in_browser hands to it. The script
 * appends its arguments to a file, which the test polls, since the handler may still be running
 * when the call returns. Refused targets and a missing handler are checked through the error text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/access.h"
#include "platform/files.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// xdg-open stands in for the desktop's default handler.
class AccessPosix : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& script) {
    const auto p = bin_.dir() / name;
    (void)write_file(p, "#!/bin/sh\n" + script + "\n");
    // The execute bit is what lets the script be started as a program; owner_all sets it for the
    // owner.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  testing::FakePrograms bin_;
};

TEST_F(AccessPosix, OpensCheckedTargetsWithTheDefaultHandler) {
  const auto record = bin_.dir() / "opened";
  fake("xdg-open", "printf '%s|' \"$@\" >> '" + record.string() + "'");
  ASSERT_TRUE(open_in_browser("http://127.0.0.1:8787/"));
  ASSERT_TRUE(open_in_browser("https://huggingface.co/settings/tokens/new?tokenType=read"));
  // Waits up to about 2 s for both records: 22 + 1 and 57 + 1 bytes, each address followed by its
  // bar, make 81. An extra argument or a second launch would make the file longer.
  for (int i = 0; i < 100 && read_file(record).value_or("").size() < 81; ++i)
    std::this_thread::sleep_for(20ms);
  // The two handlers run at the same time: either may write first.
  const std::string opened = read_file(record).value_or("");
  EXPECT_THAT(opened, HasSubstr("http://127.0.0.1:8787/|"));
  EXPECT_THAT(opened, HasSubstr("https://huggingface.co/settings/tokens/new?tokenType=read|"));
  EXPECT_EQ(opened.size(), 81u);

  auto refused = open_in_browser("/etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("open browser: ")) << refused.error();
}

TEST_F(AccessPosix, MissingHandlerIsReported) {
  bin_.only_these();
  auto r = open_in_browser("http://127.0.0.1:8787/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open browser: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ov
