/*
 * Creates the temporary folder and reads and writes environment variables through the POSIX calls.
 */
#include <stdlib.h>

#include "support/temp_dir.h"

namespace ov::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

std::optional<std::string> raw_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  // A variable set to empty text comes back as an empty string, not as none, so restoring it keeps
  // it set.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace ov::testing
