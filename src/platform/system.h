// Facts about the system the host runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"

namespace ov {

// The parent of the default per-user data folder when LOCALAPPDATA does not
// count: XDG_DATA_HOME when set and absolute, else $HOME/.local/share. None on
// Windows, where the temporary folder takes over.
std::optional<std::filesystem::path> default_user_data_parent();

// The folder holding the program's resources, found from the running executable:
// its own folder in a build tree, ../share/orvik-vask beside its bin folder once installed.
std::optional<std::filesystem::path> default_resource_dir();
// The same rule for an executable at `exe`.
std::filesystem::path resource_dir_for_exe(const std::filesystem::path& exe);

// True where the model cache must sit on an all-ASCII path (Windows).
bool model_cache_needs_ascii_path();

// A path as UTF-8 text, with anything that does not decode replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The path named by UTF-8 text (an environment value, a JSON string). Windows
// paths are UTF-16: a plain std::string would be read in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

// True when the path is valid Unicode: valid UTF-8 bytes on POSIX, UTF-16
// without unpaired surrogates on Windows.
bool path_is_unicode(const std::filesystem::path& path);

// Sets the process's explicit AppUserModelID (Windows), which groups its
// windows and notifications under the application. POSIX desktops name the
// program through its shell instead: nothing to do.
Status set_app_user_model_id(std::string_view id);

// Limits where the process loads DLLs from to the system folder and the
// program's own folder (Windows), so that no DLL planted in the working folder
// or on PATH is loaded into the host. Called first thing in main. POSIX: nothing.
void restrict_library_search();

// Total physical memory in bytes, when known.
std::optional<std::uint64_t> total_physical_memory();

// How a development tree's start script runs: the script's path inside the
// tree, the program that runs it and the arguments before the script's path
// (PowerShell and packaging\windows\run.ps1 on Windows; bash and
// scripts/run_native.sh on POSIX).
struct DevTreeScript {
  std::filesystem::path relative;
  std::filesystem::path program;
  std::vector<std::string> leading_args;
};
DevTreeScript dev_tree_script();

// How to list the machine's video controllers (PowerShell's Win32_VideoController
// query on Windows; lspci on Linux), and how to read the program's output:
// the names in the system's order, trimmed, empty lines dropped.
LaunchOptions video_controller_query();
std::vector<std::string> parse_video_controllers(std::string_view output);

// How those names are written: the driver's marketing name on Windows
// ("Intel(R) UHD Graphics 620"), or the vendor and the pci.ids device name that
// lspci prints ("Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]").
enum class ControllerNaming { driver, pci_ids };
ControllerNaming video_controller_naming();

}  // namespace ov
