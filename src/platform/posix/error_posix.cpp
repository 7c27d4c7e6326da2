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

}  // namespace ov
