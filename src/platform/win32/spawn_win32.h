// Internal to the Windows process files: what CreateProcessW is given, and the
// job objects that hold contained children.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace ov::win32 {

// The command line for `program` with `args`, quoted so that the child's C
// runtime (CommandLineToArgvW's rules) reads back exactly `args`. The command
// after cmd's /C is the rest of the line to cmd, not an argument: it is put
// between a pair of quotes as it is, which cmd strips.
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// The host's environment with `overrides` applied (names compare without case,
// as Windows does), as a sorted, double-NUL-terminated block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides);

// The full path of `program`: as given when it names a folder, else searched
// on PATH (".exe" added when it has no extension), then in the system folders.
// Windows' own tools (cmd, PowerShell, taskkill, tar, netstat, findstr) come
// from the system folder first: another program of the same name earlier on
// PATH (GNU tar from MSYS2 or Git) does not speak their arguments. Never the
// current folder, where anyone who can write a file could plant a program. The
// error is a Windows error code.
std::expected<std::filesystem::path, DWORD> find_program(const std::filesystem::path& program);

// The system folder (System32), where Windows' own tools live.
std::filesystem::path system_folder();

// Tests that stand fakes in for Windows' own tools name the folder that takes
// the system folder's place in the lookup (nullopt: the system folder again).
// The program itself never calls this.
void use_system_tools_folder(std::optional<std::filesystem::path> folder);

// Puts a suspended process into a new kill-on-close job object that the host
// keeps. False, with nothing changed, when the system refuses.
bool contain_in_job(HANDLE process, DWORD pid);

// Ends every process of the job holding `pid`, if it has one.
void terminate_job_of(DWORD pid);

// The contained process ended: its job is closed, which ends whatever it left
// behind, as when a PID namespace loses its first process.
void release_job_of(DWORD pid);

}  // namespace ov::win32
