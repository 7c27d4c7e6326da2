#include "platform/port_owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_programs.h"

namespace ov {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// The two scripts exactly, each as one argument: PowerShell's after -Command,
// cmd's as the rest of the line after /C (which cmd reads between quotes).
TEST(PortOwners, RunsPowerShellThenTheCommandInterpreterWithTheirScripts) {
  testing::FakePrograms fakes;
  fakes.add("powershell", {});
  fakes.add("cmd", {});
  end_port_owners(8787, {"OrvikVaskServer", "orvik-vask-server"});

  const auto ps = fakes.calls("powershell");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_THAT(
      ps[0].args,
      ElementsAre(
          "-NoProfile", "-WindowStyle", "Hidden", "-Command",
          "Get-NetTCPConnection -LocalPort 8787 -State Listen -ErrorAction SilentlyContinue | "
          "ForEach-Object { Stop-Process -Id $_.OwningProcess -Force -ErrorAction "
          "SilentlyContinue }; Stop-Process -Name OrvikVaskServer -Force -ErrorAction "
          "SilentlyContinue; $conn = Get-NetTCPConnection -LocalPort 8787 -State Listen "
          "-ErrorAction SilentlyContinue; if ($conn) { foreach ($c in $conn) { taskkill /F /PID "
          "$c.OwningProcess /T 2>$null }; }; taskkill /IM OrvikVaskServer.exe /T /F 2>$null"));

  const auto cmd = fakes.calls("cmd");
  ASSERT_EQ(cmd.size(), 1u);
  // The loop is bracketed so that the image-name taskkill runs whether or not
  // netstat listed a listener.
  const std::string script =
      "(for /f \"tokens=5\" %a in ('netstat -ano ^| findstr /R \":8787 .*LISTENING\"') do "
      "@taskkill /F /PID %a /T >nul 2>&1) & taskkill /IM OrvikVaskServer.exe /T /F >nul 2>&1";
  EXPECT_THAT(cmd[0].command_line, EndsWith(" /C \"" + script + "\""));
  EXPECT_EQ(cmd[0].args.front(), "/C");
}

// A cleanup tool that cannot be started does not stop the next one.
TEST(PortOwners, AFailingFirstScriptStillRunsTheSecond) {
  testing::FakePrograms fakes;
  fakes.add("powershell", {.out = "", .err = "broken\n", .exit_code = 1});
  fakes.add("cmd", {});
  end_port_owners(8787, {"OrvikVaskServer", "orvik-vask-server"});
  EXPECT_EQ(fakes.calls("cmd").size(), 1u);
}

}  // namespace
}  // namespace ov
