// The process environment, read afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov {

// The value of `name` when it "counts": set and valid Unicode (UTF-8 here).
// Values are returned verbatim: never trimmed, tested for emptiness or made absolute.
std::optional<std::string> env_var(const char* name);

// The system temporary folder: TMPDIR when it counts, else /tmp.
std::filesystem::path temp_dir();

// The path of the running executable, when it can be determined.
std::optional<std::filesystem::path> current_exe();

// The current working folder, when it can be determined.
std::optional<std::filesystem::path> current_dir();

}  // namespace ov
