#include <windows.h>

#include <tlhelp32.h>

#include "engine/fake_runtime.h"
#include "platform/files.h"

namespace ov::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureExe = OV_STUDIO_FIXTURE;

// A copy of the test child that plays a failing or hanging interpreter, under
// both names the launch may run (see fake_programs_win32.cpp for the format).
const std::string kHangBehaviour = "0\n599250\n8\nprobing\n\n0\n\n";

void fake_interpreter(const fs::path& python, const std::string& behaviour) {
  fs::create_directories(python.parent_path());
  fs::copy_file(OV_TEST_CHILD, python);
  for (const char* name : {"python.fake", "OrvikVaskServer.fake"})
    (void)write_file(python.parent_path() / name, behaviour);
}

}  // namespace

// A hanging fake is a copy of the test child whose behaviour file, beside it,
// says to wait; the file is unique to it among the processes of parallel tests.
bool hang_marker_alive() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
       more = ::Process32NextW(snapshot, &entry)) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(image));
    if (::QueryFullProcessImageNameW(process, 0, image, &size)) {
      const fs::path exe(std::wstring(image, size));
      const fs::path behaviour = exe.parent_path() / (exe.stem().wstring() + L".fake");
      found = read_file(behaviour).value_or("") == kHangBehaviour;
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return found;
}

LaunchOptions fixture_command(std::vector<std::string> args) {
  LaunchOptions o;
  o.program = kFixtureExe;
  o.args = std::move(args);
  return o;
}

LaunchOptions lingering_child() {
  LaunchOptions o;
  o.program = OV_TEST_CHILD;
  o.args = {"sleep", "60000"};
  return o;
}

LaunchOptions exiting_child(int code) {
  LaunchOptions o;
  o.program = OV_TEST_CHILD;
  o.args = {"exit", std::to_string(code)};
  return o;
}

void make_fake_runtime(const fs::path& root, const FakeRuntime& rt) {
  fs::create_directories(root);
  const fs::path python = root / "python" / "python.exe";
  switch (rt.interpreter) {
    case Interpreter::python:
      fs::create_directories(python.parent_path());
      fs::copy_file(kFixtureExe, python);
      break;
    case Interpreter::stderr_fail:
      fake_interpreter(python, "1\n0\n0\n\n15\nno python here\n\n");
      break;
    case Interpreter::hang:
    case Interpreter::hang_closed:  // a Windows child's closed streams change nothing here
      fake_interpreter(python, kHangBehaviour);
      break;
    case Interpreter::none:
      write_text(root / "python" / "pyvenv.cfg", "home = nowhere\n");
      break;
  }
  write_text(root / "launch.cmd", "@echo off\r\n");
  write_text(root / "backend" / "__init__.py", "");
  write_text(root / "backend" / "app" / "__init__.py", "");
  write_text(root / "backend" / "app" / "main.py", "app = None\n");
  if (rt.run_server) write_text(root / "run_server.py", "# the fixture is the interpreter\n");
  if (rt.bin) fs::create_directories(root / "bin");
  if (rt.ffmpeg) write_text(root / "bin" / "ffmpeg.exe", "");
}

void make_fake_dev_tree(const fs::path& root) {
  write_text(root / "packaging" / "windows" / "run.ps1", "# run by PowerShell\r\n");
}

}  // namespace ov::testing
