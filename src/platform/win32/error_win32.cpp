/*
 * Turns Windows error codes and std::error_code values into one form of text, the system's message
 * followed by the code. Generic errno values are first mapped to a Windows code, so both kinds of
 * error end in os_error_text.
 */
#include <windows.h>

#include <cerrno>

#include "platform/result.h"
#include "platform/win32/wide_win32.h"

namespace ov {
namespace {

// The file system functions of mingw's C++ library report C library errors;
// the host's texts name the Windows error they stand for.
DWORD system_code_for_errno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    default:
      // Zero means no counterpart; error_code_text then falls back to the library's own message.
      return 0;
  }
}

}  // namespace

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system allocates the buffer, so the text is copied before LocalFree releases it.
  std::wstring message = n > 0 ? std::wstring(buffer, n) : L"Unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a line break, which would split the text from the code: "Access is
  // denied.\r\n" with code 5 becomes "Access is denied. (os error 5)".
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return win32::narrow(message) + " (os error " + std::to_string(code) + ")";
}

// Call this straight after the failed call, since another system call may replace the last error.
std::string last_os_error_text() {
  return os_error_text(static_cast<int>(::GetLastError()));
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  if (ec.category() == std::generic_category()) {
    if (const DWORD code = system_code_for_errno(ec.value()); code != 0)
      return os_error_text(static_cast<int>(code));
  }
  return ec.message();
}

}  // namespace ov
