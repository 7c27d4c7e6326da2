/*
 * Reads environment variables, the temporary folder, the executable's path and the current folder
 * through the wide Windows calls. Two of the calls don't say beforehand how much room they need,
 * so their buffers start small and grow in a loop until the result fits.
 */
#include <windows.h>

#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W arrived with Windows 11 and late Windows 10 updates (and is
// missing from Wine): looked up at run time, GetTempPathW where it is absent.
GetTempPath2Fn temp_path_function() {
  // The lookup runs once, on first use, and a null result is kept too.
  static const GetTempPath2Fn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return GetTempPath2Fn{};
    return reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTempPath2W")));
  }();
  return fn;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = win32::widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                              static_cast<DWORD>(buffer.size()));
    // Zero stands for both a missing variable and an empty one. The last error, cleared before the
    // call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    if (n < buffer.size()) return win32::narrow_strict(std::wstring_view(buffer.data(), n));
    // When the buffer is too small, n is the needed size with the terminator. The loop asks again
    // because the variable may have grown meanwhile.
    buffer.resize(n);
  }
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const auto fn = temp_path_function();
  const DWORD n = fn ? fn(MAX_PATH + 2, buffer) : ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buffer, n));
}

std::optional<std::filesystem::path> current_exe() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    // A path that doesn't fit is cut and n equals the buffer size, so only a smaller n proves it
    // whole. The buffer doubles from 260 up to 33280, where the search gives up.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace ov
