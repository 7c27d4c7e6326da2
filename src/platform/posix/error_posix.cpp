#include <cerrno>
#include <cstring>

#include "platform/result.h"

namespace ov {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns its message, which may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

std::string error_code_text(const std::error_code& ec) {
  // Both categories hold errno values here.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace ov
