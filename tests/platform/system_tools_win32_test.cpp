// Windows' own tools and DLLs come from the system folder, whatever comes
// first on PATH or sits in the working folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system.h"
#include "platform/win32/spawn_win32.h"
#include "support/temp_dir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// A program file named `name` in `dir` (a copy of the test child).
fs::path plant(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / name;
  fs::copy_file(OV_TEST_CHILD, file, fs::copy_options::overwrite_existing);
  return file;
}

TEST(WindowsOwnTools, ComeFromTheSystemFolderBeforePath) {
  testing::TempDir bin;
  for (const char* name : {"cmd.exe", "taskkill.exe", "tailscale.exe"}) plant(bin.path(), name);
  testing::ScopedEnv env;
  env.set("PATH", bin.path().string() + ";" + testing::raw_env("PATH").value_or(""));
  const fs::path system = win32::system_folder();
  ASSERT_FALSE(system.empty());

  struct Case {
    const char* program;
    fs::path expected;
  };
  for (const Case& c : {Case{"cmd", system / "cmd.exe"}, Case{"CMD.exe", system / "CMD.exe"},
                        Case{"taskkill", system / "taskkill.exe"},
                        Case{"tailscale", bin.path() / "tailscale.exe"}}) {
    auto found = win32::find_program(c.program);
    ASSERT_TRUE(found) << c.program;
    EXPECT_TRUE(fs::equivalent(*found, c.expected)) << c.program << " → " << found->string();
  }
}

TEST(WindowsOwnTools, TestsNameTheFolderThatStandsInForTheSystemFolder) {
  testing::TempDir fakes;
  const fs::path fake_cmd = plant(fakes.path(), "cmd.exe");
  win32::use_system_tools_folder(fakes.path());
  auto found = win32::find_program("cmd");
  win32::use_system_tools_folder(std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, fake_cmd));
  found = win32::find_program("cmd");
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, win32::system_folder() / "cmd.exe"));
}

TEST(LibrarySearch, NeverTheWorkingFolderOnceRestricted) {
  testing::TempDir dir;
  // Named apart from the built DLL, which sits in the program's own folder.
  fs::copy_file(OV_PLANTED_DLL, dir.path() / "ov-planted-here.dll");
  const testing::ScopedWorkingDir in_dir(dir.path());
  const auto load = [](const wchar_t* name) {
    HMODULE module = ::LoadLibraryW(name);
    if (module) ::FreeLibrary(module);
    return module != nullptr;
  };
  const bool planted_before = load(L"ov-planted-here.dll");
  restrict_library_search();
  const bool planted_after = load(L"ov-planted-here.dll");
  const bool system_after = load(L"version.dll");
  EXPECT_TRUE(planted_before);
  EXPECT_FALSE(planted_after);
  EXPECT_TRUE(system_after);
}

}  // namespace
}  // namespace ov
