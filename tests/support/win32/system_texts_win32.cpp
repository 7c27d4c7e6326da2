/*
 * Gives the texts and answers that tests shared between systems expect on Windows.
 */
#include <windows.h>

#include "platform/result.h"
#include "platform/system.h"
#include "support/system_texts.h"

namespace ov::testing {

std::string refused_icon_update(const std::filesystem::path& exe) {
  return "BeginUpdateResource failed for " + path_text_lossy(exe);
}

std::string folder_written_as_file_error() {
  return os_error_text(ERROR_ACCESS_DENIED);
}

std::string video_listing(const std::vector<std::string>& names) {
  std::string out;
  // One bare name per line with CRLF endings and no header, so an empty list gives empty text.
  for (const auto& name : names) out += name + "\r\n";
  return out;
}

bool dacl_set_only_at_creation() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and Windows' own does not. The library is already loaded in
  // the process, so the handle is only looked up and needs no release.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool symbolic_links_supported() {
  return false;
}

}  // namespace ov::testing
