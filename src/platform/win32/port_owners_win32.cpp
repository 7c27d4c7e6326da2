#include <string>

#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/win32/spawn_win32.h"

namespace ov {
namespace {

// Kills the listeners and the engine's processes, then the trees of listeners
// that survived.
std::string powershell_script(const std::string& port, std::string_view name) {
  const std::string n(name);
  return "Get-NetTCPConnection -LocalPort " + port +
         " -State Listen -ErrorAction SilentlyContinue | ForEach-Object { Stop-Process -Id "
         "$_.OwningProcess -Force -ErrorAction SilentlyContinue }; Stop-Process -Name " +
         n + " -Force -ErrorAction SilentlyContinue; $conn = Get-NetTCPConnection -LocalPort " +
         port +
         " -State Listen -ErrorAction SilentlyContinue; if ($conn) { foreach ($c in $conn) { "
         "taskkill /F /PID $c.OwningProcess /T 2>$null }; }; taskkill /IM " +
         n + ".exe /T /F 2>$null";
}

// The listeners' trees from netstat's table, then every process of the
// engine's image name. The loop is bracketed: unbracketed, cmd reads the
// trailing "& taskkill /IM" as part of the loop's body, which runs only when a
// listener was found.
std::string command_interpreter_script(const std::string& port, std::string_view name) {
  return "(for /f \"tokens=5\" %a in ('netstat -ano ^| findstr /R \":" + port +
         " .*LISTENING\"') do @taskkill /F /PID %a /T >nul 2>&1) & taskkill /IM " +
         std::string(name) + ".exe /T /F >nul 2>&1";
}

void run_to_end(const char* program, std::vector<std::string> args) {
  LaunchOptions o;
  o.program = program;
  o.args = std::move(args);
  // cmd looks in its working folder before PATH for netstat, findstr and
  // taskkill: the system folder, never wherever the host was started from.
  o.working_dir = win32::system_folder();
  o.stdin_mode = InputMode::closed;
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  if (auto child = start_process(o)) (void)child->wait();
}

}  // namespace

void end_port_owners(std::uint16_t port, const EngineNames& names) {
  const std::string p = std::to_string(port);
  run_to_end("powershell", {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                            powershell_script(p, names.windows)});
  run_to_end("cmd", {"/C", command_interpreter_script(p, names.windows)});
}

}  // namespace ov
