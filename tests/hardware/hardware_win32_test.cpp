/*
 * Checks the Windows side of the hardware probe: the exact PowerShell command line, the parsing of
 * its output into names, and the memory figure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hardware/hardware.h"
#include "platform/system.h"
#include "support/fake_programs.h"

namespace ov {
namespace {

using ::testing::ElementsAre;

// The CIM query asks for UTF-8 so that names outside the console's code page survive.
TEST(VideoControllers, PowerShellGetsTheCimQueryAsOneArgument) {
  testing::FakePrograms bin;
  bin.add("powershell", {.out = "\r\n  NVIDIA GeForce RTX 4070 \r\n\r\nIntel(R) Arc(TM) ✓\r\n"});
  // A failing fake keeps a real nvidia-smi from being run.
  bin.add("nvidia-smi", {.exit_code = 1});
  (void)probe_hardware();
  // The script must arrive as a single argument, its spaces, pipe and braces intact.
  EXPECT_THAT(bin.calls("powershell").at(0).args,
              ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                          "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
                          "Get-CimInstance Win32_VideoController | ForEach-Object { $_.Name }"));
}

TEST(VideoControllers, NamesAreTheTrimmedNonEmptyLines) {
  // CRLF endings, padding and blank lines go, while the non-ASCII character stays.
  EXPECT_EQ(parse_video_controllers("\r\n  NVIDIA GeForce RTX 4070 \r\n\r\nIntel(R) Arc(TM) ✓\r\n"),
            (std::vector<std::string>{"NVIDIA GeForce RTX 4070", "Intel(R) Arc(TM) ✓"}));
  EXPECT_TRUE(parse_video_controllers("").empty());
}

TEST(Memory, TotalPhysicalMemoryIsKnown) {
  const auto bytes = total_physical_memory();
  ASSERT_TRUE(bytes);
  // 256u << 20 is 268435456 bytes, or 256 MB.
  EXPECT_GT(*bytes, 256u << 20);
}

}  // namespace
}  // namespace ov
