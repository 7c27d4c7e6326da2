// The process environment, read afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

// The value of `name` when it "counts": set and valid Unicode, as UTF-8 (on
// Windows a value holding an unpaired surrogate does not count).
// Values are returned verbatim: never trimmed, tested for emptiness or made absolute.
std::optional<std::string> env_var(const char* name);

// The system temporary folder: TMPDIR when it counts, else /tmp (POSIX);
// GetTempPath2W where the system has it, else GetTempPathW (Windows).
std::filesystem::path temp_dir();

// The path of the running executable, when it can be determined.
std::optional<std::filesystem::path> current_exe();

// The current working folder, when it can be determined.
std::optional<std::filesystem::path> current_dir();

// Sets `name` to `value` for this process and for the helper processes its
// libraries start themselves (the web view's), unless the environment has it
// already. Programs started through process.h never inherit a value set here:
// it tunes this program's libraries, not the user's other programs. Call it
// before any other thread exists. POSIX only.
void set_library_env(const char* name, const char* value);

// Whether `name` holds a value set through set_library_env. POSIX only.
bool is_library_env(std::string_view name);

}  // namespace ov
