// What makes a folder an engine runtime or a studio source tree, which program
// inside a runtime becomes the engine process, and how that program gets the
// product's icon. Nothing here throws; a path that cannot be inspected counts
// as absent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov {

// A regular file, links followed: a link to a file counts; a dangling link or
// a link to a folder does not.
bool has_file(const std::filesystem::path& dir, const std::filesystem::path& relative);
// A folder that is not itself a symbolic link.
bool has_folder(const std::filesystem::path& dir, const std::filesystem::path& relative);

bool is_runtime_root(const std::filesystem::path& dir);
bool is_dev_tree(const std::filesystem::path& dir);

// "python/python.exe=ok, python/bin/python3=MISSING, …" over eight items.
std::string runtime_layout_summary(const std::filesystem::path& dir);

// The executable to run as the engine, or "Bundled runtime incomplete at {root} ({summary})".
// May make the branded copy of python.exe and brand it (log lines only).
Result<std::filesystem::path> pick_engine_interpreter(const std::filesystem::path& root);

// Gives each listed executable the engine icon (root/orvik.ico, python/orvik.ico, or the
// carried one written to root/orvik.ico). Writes host log lines; never fails.
void apply_engine_icon(const std::filesystem::path& root,
                       const std::vector<std::filesystem::path>& exes);

inline constexpr std::string_view kBrandedExeName = "OrvikVaskServer.exe";
inline constexpr std::string_view kEngineIconName = "orvik.ico";

}  // namespace ov
