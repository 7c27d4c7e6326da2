/*
 * Creates the temporary folder and reads and writes the environment through Win32 calls,
 * converting between UTF-8 and wide text at the edges.
 */
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/system.h"
#include "support/temp_dir.h"

namespace ov::testing {
namespace {

std::wstring wide(const std::string& utf8) {
  return path_from_utf8(utf8).native();
}

}  // namespace

TempDir::TempDir() {
  // Shared by all TempDirs of the process, so two made in the same tick get different names; the
  // process id in the name separates programs running side by side.
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (unsigned n = ::GetTickCount();; ++n) {
    auto candidate = base / ("ov-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(n % 100000));
    // Fails when the name already exists, so success means this object made the folder itself;
    // otherwise the next name is tried.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
}

// The Win32 environment, which CreateProcessW children inherit and the host
// reads; the C runtime's copy is not what either sees.
std::optional<std::string> raw_env(const std::string& name) {
  const std::wstring key = wide(name);
  ::SetLastError(ERROR_SUCCESS);
  // Room for the longest value Windows allows, 32767 characters and the terminator, so one call is
  // enough.
  std::vector<wchar_t> buffer(32768);
  const DWORD n =
      ::GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  // An empty variable also gives length 0, so only the error code tells it from a missing one;
  // that is why the last error is cleared beforehand.
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return path_text_lossy(std::filesystem::path(std::wstring(buffer.data(), n)));
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring key = wide(name);
  // Empty text sets an empty variable, while a null pointer removes it.
  if (value) {
    ::SetEnvironmentVariableW(key.c_str(), wide(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(key.c_str(), nullptr);
  }
}

}  // namespace ov::testing
