// Where the engine is started from: an unpacked runtime (from the shipped
// runtime.zip, or given by the environment) or a studio source tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "host/app.h"
#include "platform/cancel.h"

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
};

RuntimeSearch current_runtime_search(App& app);

// Finds the runtime, unpacking runtime.zip when the unpacked copy is missing or
// older. Never fails: problems are logged and the search goes on; nullopt means
// nothing usable was found. May block for minutes; call it on a worker thread.
// Once `cancel` is raised the unpack tool is killed and the search ends with
// nullopt; the runtime it left incomplete is unpacked again next time.
std::optional<RuntimeLocation> resolve_runtime(App& app, const Cancellation& cancel);
std::optional<RuntimeLocation> resolve_runtime(App& app, const RuntimeSearch& search,
                                               const Cancellation& cancel = Cancellation());

// The candidate lists, in probe order, without duplicates.
std::vector<std::filesystem::path> archive_candidates(const RuntimeSearch& search);
std::vector<std::filesystem::path> fallback_candidates(const RuntimeSearch& search);

// Paths equal component by component; a trailing or doubled separator does not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A file time as a count of 100-ns intervals, the unit the freshness rule compares in.
std::int64_t file_time_ticks(std::filesystem::file_time_type time);

}  // namespace ov
