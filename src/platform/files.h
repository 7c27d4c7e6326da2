// File operations with the host's error texts ("{message} (os error {code})").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

// Appends `bytes` in one write to the end of the file, creating it if needed.
// Concurrent appends from other threads or processes never interleave with it.
Status append_file(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file and writes `bytes`. A final symbolic link is not
// followed (the write fails instead), so a link planted in a folder the host fills
// cannot redirect the write elsewhere.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace ov
