// Windows ICO files: reading and checking them is portable; putting the frames
// into an executable's resources is the platform's business.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "platform/exe_icon.h"
#include "platform/result.h"

namespace ov {

// The frames of an ICO image, each pointing into `bytes` (no copies: a hostile
// directory may list the same large range thousands of times).
Result<std::vector<IconFrame>> parse_ico(std::span<const unsigned char> bytes);

// Replaces every icon resource of `exe` with the frames of the ICO file `ico`.
Status write_exe_icon(const std::filesystem::path& exe, const std::filesystem::path& ico);

}  // namespace ov
