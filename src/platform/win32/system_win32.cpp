/*
 * Answers the host's questions about Windows: where its resources are, how paths turn into UTF-8
 * and back, how much memory there is and which display adapters are present. It also makes two
 * process-wide settings, the library search order and the taskbar identity. The functions share no
 * state. The adapter names take two steps: video_controller_query describes a PowerShell run, and
 * parse_video_controllers reads its output.
 */
#include <windows.h>

#include <shobjidl.h>

#include "platform/env.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/win32/wide_win32.h"

namespace ov {

// The temporary folder takes over when LOCALAPPDATA does not count.
std::optional<std::filesystem::path> default_user_data_parent() {
  return std::nullopt;
}

// An installed host keeps its resources beside the executable.
std::filesystem::path resource_dir_for_exe(const std::filesystem::path& exe) {
  return exe.parent_path();
}

std::optional<std::filesystem::path> default_resource_dir() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return resource_dir_for_exe(*exe);
}

// The model hub's tools fail on non-ASCII cache paths under Windows.
bool model_cache_needs_ascii_path() {
  return true;
}

// Unpaired surrogates are replaced, so the text suits messages but may not lead back to the same
// file; path_is_unicode tells when it would not.
std::string path_text_lossy(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

// Widened explicitly, because a path built from narrow text on Windows would be read in the
// process's code page.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win32::widen(text));
}

bool path_is_unicode(const std::filesystem::path& path) {
  return win32::narrow_strict(path.native()).has_value();
}

std::optional<std::uint64_t> total_physical_memory() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullTotalPhys;
}

DevTreeScript dev_tree_script() {
  // "-File" stays last, since PowerShell takes the next argument as the script's path.
  return {std::filesystem::path(L"packaging\\windows\\run.ps1"),
          "powershell",
          {"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File"}};
}

LaunchOptions video_controller_query() {
  LaunchOptions o;
  o.program = "powershell";
  // The encoding is set before the query prints; otherwise names would come out in the console's
  // code page and not as UTF-8.
  o.args = {"-NoProfile", "-NonInteractive", "-Command",
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Get-CimInstance "
            "Win32_VideoController | ForEach-Object { $_.Name }"};
  o.stdin_mode = InputMode::closed;
  o.stderr_mode = OutputMode::discard;
  return o;
}

// The CIM query gives the names the display drivers register.
ControllerNaming video_controller_naming() {
  return ControllerNaming::driver;
}

// One name per non-blank line, in output order; a last line without a newline counts too. Names
// are copied, so they outlive `output`.
std::vector<std::string> parse_video_controllers(std::string_view output) {
  std::vector<std::string> names;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

// Affects only libraries loaded afterwards, so it belongs before any load by bare name.
void restrict_library_search() {
  // The loader's legacy order searches the working folder and PATH.
  (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                   LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

Status set_app_user_model_id(std::string_view id) {
  const std::wstring wide = win32::widen(id);
  if (FAILED(::SetCurrentProcessExplicitAppUserModelID(wide.c_str())))
    return fail("SetCurrentProcessExplicitAppUserModelID failed");
  return {};
}

}  // namespace ov
