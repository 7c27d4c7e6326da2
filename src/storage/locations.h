// Where every file of the host lives. Nothing is cached: each call resolves the
// user data folder afresh from the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

// ORVIK_VASK_USER_DATA verbatim (empty: the working folder); else LOCALAPPDATA/OrvikVask; on POSIX
// then XDG_DATA_HOME/OrvikVask (absolute only) or $HOME/.local/share/OrvikVask; else the temporary
// folder joined with temp_user_data_name(). Does not create it.
std::filesystem::path user_data_dir();

// The user data folder's name in the temporary folder: "orvik-vask", followed by
// "-{uid}" where the temporary folder is shared by every user (POSIX /tmp), so
// that each user has a name of their own there.
std::string temp_user_data_name(std::optional<unsigned> uid);

// Gets the user data folder ready for the host's files: creates it (and missing
// parents) open to its owner only, and narrows a default folder that an earlier
// version made readable by others. The folder in the shared temporary folder is
// refused unless it is a real folder of this user: anyone may have made it first,
// and the host would hand them its settings and run the runtime they left there.
Status prepare_user_data_dir();
std::filesystem::path host_prefs_path();   // host.json
std::filesystem::path settings_path();     // settings.json
std::filesystem::path backend_log_path();  // logs/backend.log
std::filesystem::path runtime_dir();       // runtime
// data, created (with parents) on every call; a failure to create is ignored.
std::filesystem::path data_dir();
// The model cache, created on every call; see model_cache_relocation.
std::filesystem::path hf_cache_dir();

// Windows keeps the model cache on an ASCII path: some model-hub tools fail on
// other paths there. Given the default cache folder as text and the value of
// SYSTEMDRIVE (when it counts), the folder to use instead, or none when the
// text is all ASCII. Pure, so it is tested with Windows-style inputs everywhere.
std::optional<std::string> model_cache_relocation(std::string_view candidate,
                                                  const std::optional<std::string>& system_drive);

}  // namespace ov
