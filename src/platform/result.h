// Result type shared by every layer: success, or the one line of text the user sees.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace ov {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// "{message} (os error {code})" for a system error code (errno on POSIX,
// GetLastError on Windows).
std::string os_error_text(int code);

// os_error_text of the calling thread's last system error.
std::string last_os_error_text();

// The same form for an error the standard library reported (its file system
// functions report C library errors on some systems, system errors on others).
std::string error_code_text(const std::error_code& ec);

}  // namespace ov
