// The same situation as each system reports it, for tests that run on both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ov::testing {

// replace_exe_icons on a file that is no executable of this system.
std::string refused_icon_update(const std::filesystem::path& exe);

// Opening a folder as a file to write it.
std::string folder_written_as_file_error();

// What the system's video-controller listing prints for these adapters.
std::string video_listing(const std::vector<std::string>& names);

// True under Wine, which sets a file's DACL only when it creates the file.
bool dacl_set_only_at_creation();

// Whether the tests can make symbolic links here (mingw's C++ library makes none).
bool symbolic_links_supported();

}  // namespace ov::testing
