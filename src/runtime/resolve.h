// Where the engine is started from: an unpacked runtime (from the shipped
// runtime.zip, or given by the environment) or a studio source tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "platform/cancel.h"
#include "runtime/extract.h"

namespace ov {

struct RuntimeLocation {
  enum class Kind { runtime_root, dev_tree };
  Kind kind;
  std::filesystem::path path;
};

// Everything the search reads from outside, gathered once per call so tests can
// place the executable and working folders where they like.
struct RuntimeSearch {
  std::optional<std::filesystem::path> runtime_override;  // ORVIK_VASK_RUNTIME
  std::optional<std::filesystem::path> home_override;     // ORVIK_VASK_HOME
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> resolved_archive;  // the shell's "runtime.zip"
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> work_dir;
  std::filesystem::path runtime_dir;  // the unpacked copy in the user data folder
  std::chrono::milliseconds unpack_limit = kUnpackLimit;
};

// Why the search found nothing. `unpack_error` is set when runtime.zip was
// found but could not be unpacked: then the archive is not missing, and what
// went wrong (a full disk, a folder that refuses writes) is what to tell.
struct NoRuntime {
  std::optional<std::string> unpack_error;
};
using RuntimeFound = std::expected<RuntimeLocation, NoRuntime>;

RuntimeSearch current_runtime_search(App& app);

// Finds the runtime, unpacking runtime.zip when the unpacked copy is missing or
// older. Problems are logged and the search goes on; the error says that
// nothing usable was found. May block for minutes; call it on a worker thread.
// Once `cancel` is raised the unpack tool is killed and the search ends with
// nothing found; the next start unpacks again.
RuntimeFound resolve_runtime(App& app, const Cancellation& cancel);
RuntimeFound resolve_runtime(App& app, const RuntimeSearch& search,
                             const Cancellation& cancel = Cancellation());

// The candidate lists, in probe order, without duplicates.
std::vector<std::filesystem::path> archive_candidates(const RuntimeSearch& search);
std::vector<std::filesystem::path> fallback_candidates(const RuntimeSearch& search);

// Paths equal component by component; a trailing or doubled separator does not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A file time as a count of 100-ns intervals, the unit the freshness rule compares in.
std::int64_t file_time_ticks(std::filesystem::file_time_type time);

}  // namespace ov
