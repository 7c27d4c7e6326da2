/*
 * Gives the texts and answers that tests shared between systems expect on POSIX.
 */
#include <cerrno>

#include "platform/result.h"
#include "support/system_texts.h"

namespace ov::testing {

std::string refused_icon_update(const std::filesystem::path&) {
  return "executable icon resources are a Windows feature";
}

std::string folder_written_as_file_error() {
  return os_error_text(EISDIR);
}

std::string video_listing(const std::vector<std::string>& names) {
  std::string out = "00:00.0 Host bridge: Intel Corporation Device 0d57\n";
  // Adapters are numbered from 1 because the host bridge above holds 00: two names get 01:00.0 and
  // 02:00.0. The fixed "0" gives two digits for up to nine names.
  for (size_t i = 0; i < names.size(); ++i)
    out += "0" + std::to_string(i + 1) + ":00.0 VGA compatible controller: " + names[i] + "\n";
  return out;
}

bool dacl_set_only_at_creation() {
  return false;
}

bool symbolic_links_supported() {
  return true;
}

}  // namespace ov::testing
